// The "quic" stream transport of vmess, vless and trojan outbounds: each connection the
// protocol opens is one bidirectional stream of a QUIC connection to the server, which the
// connections of one I/O context share (QuicClientPool) and which is made again once it died.
// TLS is QUIC's own handshake, so the outbound's "tls" record must be enabled; ALPN is "h3"
// unless it names others.
//
// Threads: open() runs on the caller's I/O context and returns a stream bound to it; close() may
// come from any thread. The owner calls close() while the I/O contexts of the connections run
// (dropping the object does not end them).
#pragma once

#include <memory>

#include "engine/adapter/dns.h"
#include "engine/adapter/outbound.h"
#include "engine/transport/quic/quic_client_pool.h"
#include "engine/transport/tls/tls_settings.h"

namespace engine::transport {

class QuicStreamTransport {
 public:
  // `resolver` (may be null: the system's) finds the server's address when it is a name.
  // Throws std::invalid_argument when TLS is off or names a member QUIC cannot run.
  QuicStreamTransport(adapter::Socksaddr server, TlsSettings tls, adapter::DialerPtr dialer,
                      adapter::DnsResolver* resolver = nullptr);
  ~QuicStreamTransport();

  // A new stream on the context's connection. A connection found dead under it is made again
  // once. Throws std::runtime_error for a failed handshake or a connection that cannot open one.
  adapter::Task<adapter::StreamPtr> open();
  void close() noexcept;

  struct Client;

 private:
  adapter::Task<std::shared_ptr<Client>> connect();

  adapter::Socksaddr server_;
  adapter::DialerPtr dialer_;
  adapter::DnsResolver* resolver_;
  std::shared_ptr<const TlsClientConfig> tls_;
  const adapter::Clock* clock_;
  std::unique_ptr<QuicClientPool<Client>> pool_;
};

}  // namespace engine::transport
