#include "engine/transport/tls13/certificate_cache.h"

#include <openssl/x509.h>

#include <algorithm>

namespace engine::transport::tls13 {

namespace {

X509Ptr share(X509* cert) {
  X509_up_ref(cert);
  return X509Ptr(cert, X509_free);
}

}  // namespace

X509Ptr CertificateCache::decode(std::span<const uint8_t> der) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [bytes, cert] : entries_) {
      if (std::equal(bytes.begin(), bytes.end(), der.begin(), der.end())) return share(cert.get());
    }
  }
  // Decoded outside the lock: two connections meeting a new chain at once both decode it.
  X509Ptr cert = decodeCertificate(der);
  std::lock_guard lock(mu_);
  if (entries_.size() == kCapacity) entries_.pop_back();
  entries_.emplace_front(crypto::Bytes(der.begin(), der.end()), share(cert.get()));
  return cert;
}

}  // namespace engine::transport::tls13
