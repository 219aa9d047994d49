#include "engine/exec/coro_warnings.h"
#include "engine/protocol/tls_layer.h"

#include "engine/transport/stack/layer_options.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::protocol {

adapter::Task<adapter::StreamPtr> tlsLayer(adapter::StreamPtr inner,
                                           const option::OutboundTlsOptions& options,
                                           const adapter::Socksaddr& server, BuildContext& ctx) {
  transport::TlsSettings tls = transport::tlsSettingsFrom(options);
  tls.clock = ctx.clock;
  transport::LayerStack layers(tls,
                               transport::transportSettingsFrom(option::V2RayTransportOptions{}));
  auto result = co_await layers.wrap(std::move(inner), server);
  co_return result;
}

}  // namespace engine::protocol
