#include "engine/protocol/shadowtls/hmac_sha1.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace engine::protocol::shadowtls {

namespace {

EVP_MAC_CTX* dup(const EVP_MAC_CTX* c) {
  EVP_MAC_CTX* out = EVP_MAC_CTX_dup(c);
  if (!out) throw std::runtime_error("hmac: out of memory");
  return out;
}

}  // namespace

void HmacSha1::Free::operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }

HmacSha1::HmacSha1(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw std::runtime_error("hmac: OpenSSL has no HMAC");
  ctx_.reset(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is still a key: HMAC pads it to the block size.
  static const unsigned char kNone = 0;
  const auto* k = key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx_ || EVP_MAC_init(ctx_.get(), k, key.size(), params) != 1) {
    throw std::runtime_error("hmac: cannot start HMAC-SHA1");
  }
}

HmacSha1::HmacSha1(const HmacSha1& other) : ctx_(dup(other.ctx_.get())) {}

HmacSha1& HmacSha1::operator=(const HmacSha1& other) {
  if (this != &other) ctx_.reset(dup(other.ctx_.get()));
  return *this;
}

HmacSha1::~HmacSha1() = default;

void HmacSha1::update(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("hmac: update failed");
  }
}

std::array<uint8_t, 20> HmacSha1::digest() const {
  std::unique_ptr<EVP_MAC_CTX, Free> copy(dup(ctx_.get()));
  std::array<uint8_t, 20> out{};
  std::size_t len = 0;
  if (EVP_MAC_final(copy.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw std::runtime_error("hmac: final failed");
  }
  return out;
}

std::array<uint8_t, 4> HmacSha1::peek4(std::span<const uint8_t> data) const {
  HmacSha1 copy(*this);
  copy.update(data);
  const auto d = copy.digest();
  std::array<uint8_t, 4> out{};
  std::copy_n(d.begin(), 4, out.begin());
  return out;
}

}  // namespace engine::protocol::shadowtls
