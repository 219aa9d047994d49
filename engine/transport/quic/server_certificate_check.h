// The check of the certificate chain a QUIC server shows, by the same rules as the engine's TLS
// streams: the TLS context's trust store (the system's or the configured certificates), the
// server name or IP address, pinned public keys instead of the chain (even when insecure), nothing
// else when insecure. Certificates are checked as of the settings' clock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

// `chain` holds the server's certificates in DER, leaf first. Returns an empty text when the
// chain is accepted, otherwise why not ("certificate has expired", "the server's public key
// matches no pinned key", ...).
std::string checkServerCertificate(const TlsClientConfig& config, const std::string& serverName,
                                   std::span<const std::vector<uint8_t>> chain);

}  // namespace engine::transport
