// Resource limits of one engine instance. The memory-limit mode lowers them: smaller relay
// buffers, fewer concurrent connections, tighter handshake time-outs.
#pragma once

#include <chrono>
#include <cstddef>

namespace engine::adapter {

struct Limits {
  std::size_t relayBufferSize = 128 * 1024;  // bytes per direction of a relayed connection
  std::size_t udpBufferSize = 64 * 1024;     // one datagram
  std::size_t maxConnections = 0;            // concurrent connections per inbound; 0 for no cap
  std::chrono::milliseconds handshakeTimeout{10'000};  // inbound handshakes and proxy replies
  std::chrono::milliseconds connectTimeout{10'000};    // dial time-out when none is configured
  std::chrono::milliseconds udpIdleTimeout{60'000};    // a UDP flow without traffic ends

  static Limits normal() { return {}; }
  static Limits memoryLimited() {
    Limits l;
    l.relayBufferSize = 16 * 1024;
    l.maxConnections = 512;
    l.handshakeTimeout = std::chrono::milliseconds(5'000);
    l.udpIdleTimeout = std::chrono::milliseconds(30'000);
    return l;
  }
};

}  // namespace engine::adapter
