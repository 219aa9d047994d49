// The "tls" stream layer of the kinds registry (the URL tester stacks TLS with it), and the
// prepared TLS client context of a "tls" record for the other users of TLS.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "engine/option/tls.h"
#include "engine/protocol/registry.h"
#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

// The prepared client context for a "tls" record; built once and shared by the connections of
// one user (an outbound, a DNS server). Throws std::invalid_argument naming the field for
// members that cannot run ("not supported: tls.reality") or values that do not load.
std::shared_ptr<const TlsClientConfig> tlsClientConfig(const option::OutboundTlsOptions& options);
// The same from a "tls" object in the configuration's encoding, for the readers that still take
// JSON (DNS servers, rule-set downloads); also names fields that do not decode.
std::shared_ptr<const TlsClientConfig> tlsClientConfig(const nlohmann::json& options);

// LayerFactory: a TLS session to `server` over `inner`, as the record asks (the layer stack's
// TLS step). Throws std::invalid_argument for settings that cannot run.
adapter::Task<adapter::StreamPtr> tlsLayer(adapter::StreamPtr inner,
                                           const option::OutboundTlsOptions& options,
                                           const adapter::Socksaddr& server,
                                           protocol::BuildContext& ctx);

}  // namespace engine::transport
