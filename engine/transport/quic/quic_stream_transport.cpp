#include "engine/transport/quic/quic_stream_transport.h"

#include <stdexcept>

#include "engine/exec/coro_warnings.h"
#include "engine/transport/quic/quic_connection.h"
#include "engine/transport/quic/quic_proxy_stream.h"
#include "engine/transport/quic/quic_server_socket.h"
#include "engine/transport/quic/quic_stream.h"

namespace engine::transport {

struct QuicStreamTransport::Client {
  std::shared_ptr<QuicConnection> conn;
  void close() { conn->close(); }
};

QuicStreamTransport::QuicStreamTransport(adapter::Socksaddr server, TlsSettings tls,
                                         adapter::DialerPtr dialer, adapter::DnsResolver* resolver)
    : server_(std::move(server)), dialer_(std::move(dialer)), resolver_(resolver) {
  if (!tls.enabled) throw std::invalid_argument("transport \"quic\" needs tls enabled");
  if (!dialer_) throw std::invalid_argument("transport \"quic\" needs a dialer");
  clock_ = tls.clock;
  tls_ = quicTlsConfig(std::move(tls));
  pool_ = std::make_unique<QuicClientPool<Client>>([this] { return connect(); });
}

QuicStreamTransport::~QuicStreamTransport() = default;

void QuicStreamTransport::close() noexcept { pool_->close(); }

adapter::Task<std::shared_ptr<QuicStreamTransport::Client>> QuicStreamTransport::connect() {
  const adapter::Socksaddr server = co_await resolveServer(server_, resolver_);
  adapter::PacketConnPtr socket = co_await serverSocket(*dialer_, server);
  QuicSettings qs;
  qs.tls = tls_;
  qs.fallbackServerName = server_.domain.empty() ? server.addr.to_string() : server_.domain;
  qs.clock = clock_;
  auto c = std::make_shared<Client>();
  c->conn = co_await QuicConnection::connect(std::move(socket), server, qs);
  co_return c;
}

adapter::Task<adapter::StreamPtr> QuicStreamTransport::open() {
  co_return co_await pool_->request<adapter::StreamPtr>(
      [](std::shared_ptr<Client> c) -> adapter::Task<adapter::StreamPtr> {
        auto stream = co_await QuicStream::open(c->conn);
        co_return std::make_unique<QuicProxyStream>(std::move(stream), std::move(c),
                                                    std::vector<uint8_t>{});
      });
}

}  // namespace engine::transport
