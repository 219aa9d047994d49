#include "engine/transport/tls/tls_layer.h"

#include <stdexcept>

#include "engine/option/codec.h"
#include "engine/transport/stack/layer_options.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::transport {

std::shared_ptr<const TlsClientConfig> tlsClientConfig(const option::OutboundTlsOptions& options) {
  return std::make_shared<const TlsClientConfig>(tlsSettingsFrom(options));
}

std::shared_ptr<const TlsClientConfig> tlsClientConfig(const nlohmann::json& options) {
  // The model decodes a "tls" object as part of an outbound; an http entry carries one.
  nlohmann::ordered_json entry = {{"type", "http"}, {"tag", "tls"}};
  if (!options.is_null()) entry["tls"] = nlohmann::ordered_json::parse(options.dump());
  auto decoded = option::decodeOutbound(entry);
  if (!decoded)
    throw std::invalid_argument("tls." + decoded.error().path + ": " + decoded.error().message);
  return tlsClientConfig(decoded->as<option::HttpOutboundOptions>()->tls);
}

adapter::Task<adapter::StreamPtr> tlsLayer(adapter::StreamPtr inner,
                                           const option::OutboundTlsOptions& options,
                                           const adapter::Socksaddr& server,
                                           protocol::BuildContext&) {
  LayerStack layers(options, option::V2RayTransportOptions{});
  auto result = co_await layers.wrap(std::move(inner), server);
  co_return result;
}

}  // namespace engine::transport
