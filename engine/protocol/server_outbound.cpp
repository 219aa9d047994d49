#include "engine/protocol/server_outbound.h"

#include <stdexcept>

#include "engine/adapter/coro_warnings.h"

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

ServerOutbound::ServerOutbound(std::string tag, std::string type, adapter::Socksaddr server,
                               const transport::TlsSettings& tls,
                               const transport::TransportSettings& transport, std::string network,
                               adapter::DialerPtr detour)
    : tag_(std::move(tag)),
      type_(std::move(type)),
      server_(std::move(server)),
      network_(std::move(network)),
      layers_(tls, transport),
      detour_(std::move(detour)) {
  if (!detour_) throw std::invalid_argument(type_ + " outbound needs a dialer");
}

adapter::Task<adapter::StreamPtr> ServerOutbound::dialServer(const adapter::Metadata& metadata) {
  auto raw = co_await detour_->dialTcp(server_, metadata);
  auto stream = co_await layers_.wrap(std::move(raw), server_);
  co_return stream;
}

}  // namespace engine::protocol
