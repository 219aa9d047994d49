// The prepared TLS client context of a "tls" record, for the users that stack TLS themselves
// (rule-set downloads, DNS servers) and for the "tls" layer of the kinds registry.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "engine/option/tls.h"
#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

// The prepared client context for a "tls" record; built once and shared by the connections of
// one user (an outbound, a DNS server). Throws std::invalid_argument naming the field for
// members that cannot run ("not supported: tls.cipher_suites"; REALITY and ECH run only on the
// own TLS 1.3 client) or values that do not load.
std::shared_ptr<const TlsClientConfig> tlsClientConfig(const option::OutboundTlsOptions& options);
// The same from a "tls" object in the configuration's encoding, for the readers that still take
// JSON (DNS servers, rule-set downloads); also names fields that do not decode.
std::shared_ptr<const TlsClientConfig> tlsClientConfig(const nlohmann::json& options);

}  // namespace engine::transport
