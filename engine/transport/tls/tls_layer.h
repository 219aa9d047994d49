// The "tls" stream layer of the kinds registry: other outbounds (http, socks) stack TLS with it.
#pragma once

#include <memory>

#include "engine/protocol/registry.h"
#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

// The prepared client context for a "tls" object, decoded as the layer decodes it; built once
// and shared by the connections of one user (an outbound, a DNS server). Throws
// std::invalid_argument naming the field for settings that do not decode or cannot run.
std::shared_ptr<const TlsClientConfig> tlsClientConfig(const nlohmann::json& options);

// LayerFactory: `options` is the entry's "tls" object. Throws std::invalid_argument for settings
// that do not decode or cannot run.
adapter::Task<adapter::StreamPtr> tlsLayer(adapter::StreamPtr inner, const nlohmann::json& options,
                                           const adapter::Socksaddr& server,
                                           protocol::BuildContext& ctx);

}  // namespace engine::transport
