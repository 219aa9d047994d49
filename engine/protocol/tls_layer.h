// The "tls" stream layer of the kinds registry: other outbounds (http, socks) stack TLS with it.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol {

// LayerFactory: `options` is the entry's "tls" object. Throws std::invalid_argument for settings
// that do not decode or cannot run.
adapter::Task<adapter::StreamPtr> tlsLayer(adapter::StreamPtr inner, const nlohmann::json& options,
                                           const adapter::Socksaddr& server, BuildContext& ctx);

}  // namespace engine::protocol
