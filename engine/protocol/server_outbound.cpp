#include "engine/protocol/server_outbound.h"

#include <stdexcept>

#include "engine/exec/coro_warnings.h"

namespace engine::protocol {

namespace detail {

adapter::Socksaddr serverAddress(const option::ServerOptions& server, uint16_t defaultPort) {
  if (server.server.empty()) throw std::invalid_argument("missing server");
  uint16_t port = server.serverPort != 0 ? server.serverPort : defaultPort;
  if (port == 0) throw std::invalid_argument("missing server_port");
  return adapter::Socksaddr::fromHostPort(server.server, port);
}

mux::MuxSettings multiplexSettings(const option::MultiplexOptions& multiplex,
                                   const std::string& flow) {
  if (!flow.empty())
    throw std::invalid_argument("multiplex cannot carry the flow \"" + flow + "\"");
  return mux::muxSettingsFrom(multiplex);
}

}  // namespace detail

namespace {

bool overQuic(const transport::TransportSettings& transport) { return transport.type == "quic"; }

}  // namespace

ServerOutbound::ServerOutbound(std::string tag, std::string type, adapter::Socksaddr server,
                               const transport::TlsSettings& tls,
                               const transport::TransportSettings& transport, std::string network,
                               adapter::DialerPtr detour)
    : tag_(std::move(tag)),
      type_(std::move(type)),
      server_(std::move(server)),
      network_(std::move(network)),
      layers_(overQuic(transport) ? transport::TlsSettings{} : tls,
              overQuic(transport) ? transport::TransportSettings{} : transport),
      detour_(std::move(detour)) {
  if (!detour_) throw std::invalid_argument(type_ + " outbound needs a dialer");
  if (overQuic(transport)) {
    quic_ =
        std::make_unique<transport::QuicStreamTransport>(server_, tls, detour_, transport.resolver);
  }
}

void ServerOutbound::close() noexcept {
  if (quic_) quic_->close();
}

adapter::Task<adapter::StreamPtr> ServerOutbound::dialServer(const adapter::Metadata& metadata) {
  if (quic_) {
    // Named: a failed QUIC handshake says which outbound's server refused it.
    auto stream = co_await transport::failureNamed(type_ + "[" + tag_ + "]", quic_->open());
    co_return stream;
  }
  auto raw = co_await detour_->dialTcp(server_, metadata);
  // ECH's retry with the configurations the server sent runs on a new connection.
  transport::Redial redial = [this, &metadata] { return detour_->dialTcp(server_, metadata); };
  // Named too: a refused TLS handshake (a certificate or pinned key that does not match, an
  // encrypted hello the server did not take) says which outbound's server it was.
  auto stream = co_await transport::failureNamed(
      type_ + "[" + tag_ + "]", layers_.wrap(std::move(raw), server_, std::move(redial)));
  co_return stream;
}

}  // namespace engine::protocol
