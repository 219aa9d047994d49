// The server's certificate as the own client checks it: the chain against a trust store with the
// host name and the time, as OpenSSL's own client checks it (X509_verify_cert), and the
// CertificateVerify signature over the handshake transcript. Thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/crypto/bytes.h"

typedef struct x509_store_st X509_STORE;
typedef struct x509_st X509;

namespace engine::transport::tls13 {

using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;

// Decodes one DER certificate; throws std::runtime_error("tls handshake: ...") when it does not.
X509Ptr decodeCertificate(std::span<const uint8_t> der);

// Checks the decoded `chain` (leaf first, not empty) against `roots` for `host` (a name or an IP
// literal) as of `now` (the system's time when nullopt). Throws std::runtime_error("tls
// handshake: <reason>") with OpenSSL's reason ("certificate has expired", "hostname mismatch").
void verifyCertificateChain(const std::vector<X509Ptr>& chain, X509_STORE* roots,
                            const std::string& host, std::optional<std::time_t> now);

// Checks the server's CertificateVerify: `signature` by the leaf's key under `scheme` over the
// transcript hash. Throws std::runtime_error("tls handshake: ...") when it does not hold.
void verifyHandshakeSignature(X509* leaf, uint16_t scheme, std::span<const uint8_t> signature,
                              std::span<const uint8_t> transcriptHash);

// The system's trust roots, read once and shared (never freed).
X509_STORE* systemRoots();
// A store of the PEM certificates in `pem`; throws std::invalid_argument when it holds none.
std::shared_ptr<X509_STORE> rootsFromPem(const std::string& pem);

}  // namespace engine::transport::tls13
