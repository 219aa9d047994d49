// The prepared TLS client context of a "tls" object, for the users that stack TLS themselves
// (rule-set downloads, DNS servers) and for the "tls" layer of the kinds registry.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

// The context for a "tls" object, decoded as an outbound's "tls" object is decoded; built once
// and shared by the connections of one user (an outbound, a DNS server). Throws
// std::invalid_argument naming the field for settings that do not decode or cannot run.
std::shared_ptr<const TlsClientConfig> tlsClientConfig(const nlohmann::json& options);

}  // namespace engine::transport
