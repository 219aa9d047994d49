// Turns the configuration model's TLS and V2Ray transport records into the transport layer's
// settings. Both refuse a member the layers do not run with "not supported: tls.<key>" or
// "not supported: transport.<key>", so no field of the records is silently ignored; they throw
// std::invalid_argument for that and for values the layers cannot take (a bad range text).
#pragma once

#include <set>
#include <string>

#include "engine/option/tls.h"
#include "engine/option/v2ray_transport.h"
#include "engine/transport/stack/transport_settings.h"
#include "engine/transport/tls/tls_settings.h"

namespace engine::transport {

TlsSettings tlsSettingsFrom(const option::OutboundTlsOptions& tls);
TransportSettings transportSettingsFrom(const option::V2RayTransportOptions& transport);

// The members of the "tls" record the TLS client runs, by JSON key.
const std::set<std::string, std::less<>>& usedTlsKeys();

}  // namespace engine::transport
