#include "engine/protocol/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "base/base64.h"
#include "engine/crypto/aead.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::wireguard {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("wireguard: ") + what + " failed");
}

std::array<uint8_t, 12> chachaNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (8 * i));
  return n;
}

}  // namespace

Key hash(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) != 1) fail("BLAKE2s");
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Key out;
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  static EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (!algorithm) fail("BLAKE2s MAC");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) fail("BLAKE2s MAC");
  EVP_MAC_update(ctx, data.data(), data.size());
  Mac out;
  size_t len = 0;
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Key hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Key out;
  unsigned len = 0;
  if (!HMAC(EVP_blake2s256(), key.data(), int(key.size()), data.data(), data.size(), out.data(),
            &len))
    fail("HMAC-BLAKE2s");
  return out;
}

std::array<Key, 3> kdf3(const Key& key, std::span<const uint8_t> input) {
  Key t0 = hmac(key, input);
  std::array<Key, 3> out;
  uint8_t one = 1;
  out[0] = hmac(t0, {&one, 1});
  for (int i = 1; i < 3; ++i) {
    uint8_t buf[kKeyLen + 1];
    std::memcpy(buf, out[i - 1].data(), kKeyLen);
    buf[kKeyLen] = uint8_t(i + 1);
    out[i] = hmac(t0, buf);
  }
  return out;
}

std::array<Key, 2> kdf2(const Key& key, std::span<const uint8_t> input) {
  auto k = kdf3(key, input);
  return {k[0], k[1]};
}

Key kdf1(const Key& key, std::span<const uint8_t> input) { return kdf3(key, input)[0]; }

Key publicKeyOf(const Key& privateKey) {
  Key out;
  if (sodium_init() < 0 || crypto_scalarmult_curve25519_base(out.data(), privateKey.data()) != 0)
    fail("X25519");
  return out;
}

std::optional<Key> dh(const Key& privateKey, const Key& publicKey) {
  Key out;
  if (crypto_scalarmult_curve25519(out.data(), privateKey.data(), publicKey.data()) != 0)
    return std::nullopt;
  return out;
}

Key generatePrivateKey() {
  Key k;
  crypto::randomBytes(k);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

crypto::Bytes aeadSeal(const Key& key, uint64_t counter, std::span<const uint8_t> plain,
                       std::span<const uint8_t> aad) {
  crypto::Aead aead(crypto::AeadKind::kChaCha20Poly1305, key);
  crypto::Bytes out(plain.size() + crypto::Aead::kTagLen);
  aead.seal(chachaNonce(counter), plain, out.data(), aad);
  return out;
}

std::optional<crypto::Bytes> aeadOpen(const Key& key, uint64_t counter,
                                      std::span<const uint8_t> sealed,
                                      std::span<const uint8_t> aad) {
  if (sealed.size() < crypto::Aead::kTagLen) return std::nullopt;
  crypto::Aead aead(crypto::AeadKind::kChaCha20Poly1305, key);
  crypto::Bytes out(sealed.size() - crypto::Aead::kTagLen);
  if (!aead.open(chachaNonce(counter), sealed, out.data(), aad)) return std::nullopt;
  return out;
}

crypto::Bytes xaeadSeal(const Key& key, std::span<const uint8_t> nonce,
                        std::span<const uint8_t> plain, std::span<const uint8_t> aad) {
  crypto::Aead aead(crypto::AeadKind::kXChaCha20Poly1305, key);
  crypto::Bytes out(plain.size() + crypto::Aead::kTagLen);
  aead.seal(nonce, plain, out.data(), aad);
  return out;
}

std::optional<crypto::Bytes> xaeadOpen(const Key& key, std::span<const uint8_t> nonce,
                                       std::span<const uint8_t> sealed,
                                       std::span<const uint8_t> aad) {
  if (sealed.size() < crypto::Aead::kTagLen) return std::nullopt;
  crypto::Aead aead(crypto::AeadKind::kXChaCha20Poly1305, key);
  crypto::Bytes out(sealed.size() - crypto::Aead::kTagLen);
  if (!aead.open(nonce, sealed, out.data(), aad)) return std::nullopt;
  return out;
}

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  uint64_t s = (uint64_t(1) << 62) + 10 + uint64_t(secs.count());
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(uint32_t(nanos) >> (24 - 8 * i));
  return out;
}

Key parseKey(std::string_view text, std::string_view what) {
  crypto::Bytes raw;
  try {
    raw = base::base64Decode(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(std::string(what) + ": malformed key (not base64)");
  }
  if (raw.size() != kKeyLen)
    throw std::invalid_argument(std::string(what) + ": malformed key (" +
                                std::to_string(raw.size()) + " bytes, expected 32)");
  Key k;
  std::memcpy(k.data(), raw.data(), kKeyLen);
  return k;
}

std::string keyText(const Key& key) { return base::base64Encode(key); }

}  // namespace engine::protocol::wireguard
