// Self-signed certificates for the command line's web server: an RSA key and an X.509
// certificate that is its own issuer, both in PEM form. The key files are readable by their owner
// alone (mode 0600).
#pragma once

#include <string>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::hutils {

struct CertificatePair {
  std::string Certificate;  // PEM "CERTIFICATE" block
  std::string PrivateKey;   // PEM "RSA PRIVATE KEY" block (PKCS #1)
};

// A 2048-bit RSA key from the system's secure random source and a certificate for it: serial 1,
// subject and issuer CN "internal", O "Tarnwick, Inc.", valid for 365 days from now, a certificate
// authority, key usage digital signature and key encipherment, extended key usage server and
// client authentication.
hcommon::Result<CertificatePair> GenerateCertificatePair();

// Writes a new pair to `certPath` (mode 0644) and `keyPath` (mode 0600), each replaced atomically,
// creating "data/cert" below the current directory and the files' own directories. With
// `keepExisting` set and both files present, nothing is done. `server` changes nothing: server
// and client pairs are made alike.
hcommon::Status GenerateCertificateFile(const std::string& certPath, const std::string& keyPath,
                                        bool server, bool keepExisting);

}  // namespace tarnwick::hutils
