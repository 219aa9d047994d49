// The "tls" stream layer of the kinds registry: other outbounds (http, socks) and the URL tester
// stack TLS with it.
#pragma once

#include "engine/option/tls.h"
#include "engine/protocol/registry.h"

namespace engine::protocol {

// LayerFactory: a TLS session to `server` over `inner`, as the record asks (the layer stack's
// TLS step). Throws std::invalid_argument for settings that cannot run.
adapter::Task<adapter::StreamPtr> tlsLayer(adapter::StreamPtr inner,
                                           const option::OutboundTlsOptions& options,
                                           const adapter::Socksaddr& server, BuildContext& ctx);

}  // namespace engine::protocol
