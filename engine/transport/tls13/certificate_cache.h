// The server certificates one outbound's connections have decoded, kept by their DER bytes, so a
// server's chain is decoded once rather than on every handshake (decoding a certificate's key is
// the costliest step of a handshake with OpenSSL 3). A certificate is handed out again only for
// exactly the same bytes; the last kCapacity certificates are kept. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <span>
#include <utility>

#include "engine/crypto/bytes.h"
#include "engine/transport/tls13/peer_certificate.h"

namespace engine::transport::tls13 {

class CertificateCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The certificate of `der`, decoded now or earlier. Throws as decodeCertificate() does.
  X509Ptr decode(std::span<const uint8_t> der);

 private:
  std::mutex mu_;
  std::deque<std::pair<crypto::Bytes, X509Ptr>> entries_;  // newest first
};

}  // namespace engine::transport::tls13
