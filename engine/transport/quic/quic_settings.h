// What a QUIC client connection is set up with: the TLS rules of an outbound's "tls" record
// (trust store or pinned keys, server name, insecure, ALPN), the congestion controller, whether
// datagrams are offered, and the limits of streams and windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/clock.h"
#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

enum class QuicCongestionControl { cubic, newReno, bbr };

struct QuicSettings {
  // The prepared TLS client context; its trust store, pins and settings decide what certificate
  // the server may show. Required.
  std::shared_ptr<const TlsClientConfig> tls;
  // Checked against the certificate and sent as SNI when the TLS settings name no server.
  std::string fallbackServerName;
  // Offered when the TLS settings list no ALPN (a protocol's own, such as "h3").
  std::vector<std::string> defaultAlpn;
  QuicCongestionControl congestionControl = QuicCongestionControl::cubic;
  bool datagrams = false;  // offer datagram frames to the server
  // Probe for larger packets than QUIC's 1200-byte minimum (path MTU discovery, RFC 8899).
  bool pathMtuDiscovery = true;
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::milliseconds keepAlive{0};  // a PING after this long without packets; 0: off
  uint64_t streamWindow = 1 << 20;         // first receive window of each stream
  uint64_t connectionWindow = 4 << 20;     // first receive window of the connection
  uint64_t maxStreamWindow = 8 << 20;      // the windows grow up to these with the rate
  uint64_t maxConnectionWindow = 24 << 20;
  uint64_t peerBidiStreams = 0;  // streams the server may open towards us
  uint64_t peerUniStreams = 100;
  // Time of the handshake, timers and certificate checks; null: the system clock.
  const adapter::Clock* clock = nullptr;
};

}  // namespace engine::transport
