#include "engine/transport/tls/tls_config.h"

#include <stdexcept>

#include "engine/option/codec.h"
#include "engine/transport/stack/layer_options.h"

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

}  // namespace engine::transport
