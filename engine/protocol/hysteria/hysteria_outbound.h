// The Hysteria outbound (protocol version 3). Each I/O context of the instance (one per thread)
// keeps one QUIC connection to the server (ALPN "hysteria" unless tls.alpn names others,
// datagrams on), shared by the TCP and UDP connections dialled on it and made again when it
// died. A new connection opens its control stream and sends the client hello (its up and down
// rates and the auth bytes); the server's hello says whether it accepted them, with a message
// that is shown when it did not. The control stream stays open as long as the connection.
// Each TCP connection is a new bidirectional stream opened by a request naming host and port,
// answered by the server before the data. A UDP flow is a stream opened by a UDP request, whose
// answer gives the session id, and datagrams carrying that id both ways, fragmented where a packet
// does not fit in one; closing the stream ends the session. With "obfs" every UDP packet of the
// connection is obfuscated (a 16-byte salt and SHA-256, salamander.h).
//
// Congestion control: the protocol's own controller (a fixed send rate from the up rate) cannot
// be plugged into the QUIC library this engine runs on. The client sends with BBR instead and
// still tells the server both rates in its hello, so the server picks its rate for the download
// from the down rate. The up rate therefore changes nothing here (the factory warns).
//
// Threads: dialTcp/listenPacket run on the caller's I/O context and return streams and datagram
// connections bound to it; close() may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/dns.h"
#include "engine/adapter/outbound.h"
#include "engine/log/logger.h"
#include "engine/protocol/hysteria/hysteria_wire.h"
#include "engine/protocol/hysteria2/salamander.h"
#include "engine/transport/quic/port_hopping.h"
#include "engine/transport/quic/quic_client_pool.h"
#include "engine/transport/quic/quic_settings.h"
#include "engine/transport/tls/tls_settings.h"

namespace engine::protocol::hysteria {

constexpr std::size_t kObfsSaltSize = 16;
// The public format's windows when the record sets none: per stream and per connection.
constexpr uint64_t kDefaultStreamWindow = 15728640;
constexpr uint64_t kDefaultConnectionWindow = 67108864;

struct HysteriaSettings {
  adapter::Socksaddr server;
  transport::PortHopping hopping;  // enabled: the server's port hops over these ranges
  std::vector<uint8_t> auth;
  std::string obfs;            // empty: no obfuscation
  transport::TlsSettings tls;  // always on; ALPN "hysteria" unless it names others
  std::string network;         // "", "tcp" or "udp"
  Rates rates;                 // the client's up (send) and down (receive) rates
  uint64_t streamWindow = 0;   // 0: the engine's first window, growing to the default
  uint64_t connectionWindow = 0;
  bool pathMtuDiscovery = true;
  std::chrono::milliseconds idleTimeout{30'000};  // the QUIC connection's idle limit
  std::chrono::milliseconds keepAlive{10'000};    // a PING after this long without packets
  // The bound of the QUIC handshake, and then of the wait for the server's hello.
  std::chrono::milliseconds handshakeTimeout{10'000};
  const adapter::Clock* clock = nullptr;  // the QUIC connection's timers; null: the system's
};

class HysteriaOutbound final : public adapter::Outbound {
 public:
  // `resolver` (may be null: the system's) finds the server's address when it is a name;
  // `logger` (may be null) hears why a connection ended. Throws std::invalid_argument for TLS
  // settings QUIC cannot run.
  HysteriaOutbound(std::string tag, HysteriaSettings settings, adapter::DialerPtr dialer,
                   adapter::DnsResolver* resolver, log::Logger* logger = nullptr);
  ~HysteriaOutbound() override;

  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  bool supportsTcp() const override { return settings_.network != "udp"; }
  bool supportsUdp() const override { return settings_.network != "tcp"; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;
  void close() noexcept override;

  struct Client;

 private:
  adapter::Task<std::shared_ptr<Client>> connect();
  adapter::Task<adapter::StreamPtr> requestTcp(std::shared_ptr<Client> c,
                                               const adapter::Socksaddr& destination);
  adapter::Task<adapter::PacketConnPtr> openUdp(std::shared_ptr<Client> c);

  std::string tag_, type_ = "hysteria", name_;
  HysteriaSettings settings_;
  adapter::DialerPtr dialer_;
  adapter::DnsResolver* resolver_;
  log::Logger* logger_;
  std::shared_ptr<const transport::TlsClientConfig> tlsConfig_;
  std::optional<hysteria2::SaltedXor> obfs_;
  std::unique_ptr<transport::QuicClientPool<Client>> pool_;
};

}  // namespace engine::protocol::hysteria
