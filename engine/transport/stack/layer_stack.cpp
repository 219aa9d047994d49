#include "engine/transport/stack/layer_stack.h"

#include <stdexcept>

#include "engine/transport/httpupgrade/http_upgrade_stream.h"
#include "engine/transport/ws/websocket_stream.h"

namespace engine::transport {

LayerStack::LayerStack(const TlsSettings& tls, TransportSettings transport)
    : transport_(std::move(transport)) {
  if (tls.enabled) tls_ = std::make_shared<const TlsClientConfig>(tls);
  const std::string& t = transport_.type;
  if (!t.empty() && t != "ws" && t != "httpupgrade") {
    throw std::invalid_argument("transport \"" + t + "\" is not supported by this engine");
  }
}

adapter::Task<adapter::StreamPtr> LayerStack::wrap(adapter::StreamPtr inner,
                                                   const adapter::Socksaddr& server) const {
  std::string host = server.domain.empty() ? server.addr.to_string() : server.domain;
  if (tls_) {
    if (!tls_->settings().serverName.empty()) host = tls_->settings().serverName;
    inner = co_await TlsStream::connect(std::move(inner), tls_, host);
  }
  if (transport_.type == "ws") {
    inner = co_await WebSocketStream::connect(std::move(inner), transport_, host);
  } else if (transport_.type == "httpupgrade") {
    inner = co_await httpUpgrade(std::move(inner), transport_, host);
  }
  co_return inner;
}

}  // namespace engine::transport
