#include "engine/adapter/coro_warnings.h"
#include "engine/protocol/tls_layer.h"

#include "engine/transport/tls/tls_config.h"

namespace engine::protocol {

adapter::Task<adapter::StreamPtr> tlsLayer(adapter::StreamPtr inner, const nlohmann::json& options,
                                           const adapter::Socksaddr& server, BuildContext&) {
  auto config = transport::tlsClientConfig(options);
  std::string host = server.domain.empty() ? server.addr.to_string() : server.domain;
  co_return co_await transport::TlsStream::connect(std::move(inner), std::move(config), host);
}

}  // namespace engine::protocol
