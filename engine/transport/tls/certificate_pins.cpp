#include "engine/transport/tls/certificate_pins.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <stdexcept>

#include "base/base64.h"
#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"

namespace engine::transport {

namespace {

using Hash = std::vector<uint8_t>;

bool contains(const std::vector<Hash>& pins, std::span<const uint8_t> hash) {
  return std::any_of(pins.begin(), pins.end(), [&](const Hash& pin) {
    return std::equal(pin.begin(), pin.end(), hash.begin(), hash.end());
  });
}

// A SHA-256 written as 64 hexadecimal digits, in either case, pairs optionally separated by
// colons (as certificate viewers and `openssl x509 -fingerprint` print it); empty otherwise.
Hash fromHexText(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ':') digits += c;
  }
  if (digits.size() != 64) return {};
  try {
    return crypto::fromHex(digits);
  } catch (const std::invalid_argument&) {
    return {};
  }
}

Hash fromBase64Text(const std::string& text) {
  try {
    return base::base64Decode(text);
  } catch (const std::invalid_argument&) {
    return {};
  }
}

}  // namespace

CertificatePins CertificatePins::from(const TlsSettings& settings) {
  CertificatePins pins;
  for (const auto& pin : settings.certificatePublicKeySha256) {
    Hash h = fromBase64Text(pin);
    if (h.size() != 32) {
      throw std::invalid_argument("tls certificate_public_key_sha256 \"" + pin +
                                  "\" is not a base64 SHA-256 hash");
    }
    pins.keys.push_back(std::move(h));
  }
  // Hexadecimal is how certificate hashes are usually shown; base64 is the form the key pins take.
  for (const auto& pin : settings.certificateSha256) {
    Hash h = fromHexText(pin);
    if (h.empty()) h = fromBase64Text(pin);
    if (h.size() != 32) {
      throw std::invalid_argument("tls certificate_sha256 \"" + pin +
                                  "\" is not a hexadecimal or base64 SHA-256 hash");
    }
    pins.certificates.push_back(std::move(h));
  }
  return pins;
}

bool CertificatePins::matches(X509* leaf) const {
  if (!leaf) return false;
  bool matched = false;
  if (!keys.empty()) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(X509_get0_pubkey(leaf), &der);
    if (len > 0) matched = contains(keys, crypto::sha256(std::span(der, std::size_t(len))));
    OPENSSL_free(der);
  }
  if (!matched && !certificates.empty()) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(leaf, &der);
    if (len > 0) {
      matched = contains(certificates, crypto::sha256(std::span(der, std::size_t(len))));
    }
    OPENSSL_free(der);
  }
  return matched;
}

std::string CertificatePins::mismatch() const {
  if (certificates.empty()) return "the server's public key matches no pinned key";
  if (keys.empty()) return "the server's certificate matches no pinned certificate";
  return "the server's certificate matches no pinned certificate or key";
}

}  // namespace engine::transport
