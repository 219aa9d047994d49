// The ClientHello flight reshaped as an outbound's TLS settings ask: re-cut into several TLS
// records ("record_fragment") and/or written in small parts with pauses ("fragment",
// "tls_fragment"), so middleboxes that match on one ClientHello segment miss it. Shared by the
// OpenSSL client and the own TLS 1.3 client.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/transport/tls/tls_settings.h"

namespace engine::transport {

// Writes `bytes` (whole TLS records) to `inner` as `settings` shape them.
adapter::Task<void> sendFirstFlight(adapter::Stream& inner, std::vector<uint8_t> bytes,
                                    const TlsSettings& settings);

}  // namespace engine::transport
