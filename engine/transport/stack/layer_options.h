// Turns the configuration model's TLS and V2Ray transport records into the transport layer's
// settings, so that no member of them is silently ignored: tlsSettingsFrom refuses a member the
// TLS client does not run ("not supported: tls.cipher_suites"); the transports run every member
// of their records (LayerStack refuses a transport type it has not). Both throw
// std::invalid_argument for that and for values the layers cannot take (a bad range text).
#pragma once

#include "engine/option/tls.h"
#include "engine/option/v2ray_transport.h"
#include "engine/transport/stack/transport_settings.h"
#include "engine/transport/tls/tls_settings.h"

namespace engine::transport {

TlsSettings tlsSettingsFrom(const option::OutboundTlsOptions& tls);
TransportSettings transportSettingsFrom(const option::V2RayTransportOptions& transport);

}  // namespace engine::transport
