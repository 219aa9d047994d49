// The server certificates an outbound's "tls" pins: by the SHA-256 of the certificate's public key
// (its DER SubjectPublicKeyInfo) and by the SHA-256 of the whole DER certificate. A pin replaces
// the chain and name check: a leaf matching any pin of either kind is accepted, also a
// self-signed one; with pins, no other leaf is, whether or not the chain check is turned off.
// Immutable once built; shared by the OpenSSL client, the own TLS 1.3 client and QUIC.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/transport/tls/tls_settings.h"

namespace engine::transport {

struct CertificatePins {
  std::vector<std::vector<uint8_t>> keys;          // SHA-256 of accepted public keys
  std::vector<std::vector<uint8_t>> certificates;  // SHA-256 of accepted whole certificates

  // The pins the settings hold, decoded. Throws std::invalid_argument naming the member and the
  // value for one that is not a SHA-256 hash in the member's form.
  static CertificatePins from(const TlsSettings& settings);

  bool empty() const { return keys.empty() && certificates.empty(); }
  // Whether the server's leaf certificate matches one of the pins.
  bool matches(X509* leaf) const;
  // What a refusal says when the leaf matches none.
  std::string mismatch() const;
};

}  // namespace engine::transport
