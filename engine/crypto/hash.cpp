#include "engine/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace engine::crypto {

namespace {

template <std::size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> data) {
  // One context per thread, set up again for each digest: cheaper than a new one each time.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           EVP_MD_CTX_free);
  std::array<uint8_t, N> out;
  unsigned int len = 0;
  if (!ctx || !EVP_DigestInit_ex2(ctx.get(), md, nullptr) ||
      !EVP_DigestUpdate(ctx.get(), data.data(), data.size()) ||
      !EVP_DigestFinal_ex(ctx.get(), out.data(), &len) || len != N) {
    throw std::runtime_error("digest failed");
  }
  return out;
}

void aesBlock(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out, bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
  if (!cipher) throw std::invalid_argument("AES key must be 16 or 32 bytes");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = c && EVP_CipherInit_ex(c, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) &&
            EVP_CIPHER_CTX_set_padding(c, 0) && EVP_CipherUpdate(c, out, &len, in, 16) && len == 16;
  EVP_CIPHER_CTX_free(c);
  if (!ok) throw std::runtime_error("AES block operation failed");
}

}  // namespace

namespace {

// The algorithm fetched once: passing EVP_sha224() and the like makes every digest look the
// implementation up again, which costs more than hashing a short input. Kept for the process.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}

}  // namespace

std::array<uint8_t, 16> md5(std::span<const uint8_t> data) {
  static const EVP_MD* md = fetched("MD5", EVP_md5());
  return digest<16>(md, data);
}
std::array<uint8_t, 20> sha1(std::span<const uint8_t> data) {
  static const EVP_MD* md = fetched("SHA1", EVP_sha1());
  return digest<20>(md, data);
}
std::array<uint8_t, 28> sha224(std::span<const uint8_t> data) {
  static const EVP_MD* md = fetched("SHA2-224", EVP_sha224());
  return digest<28>(md, data);
}
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  static const EVP_MD* md = fetched("SHA2-256", EVP_sha256());
  return digest<32>(md, data);
}

Bytes evpBytesToKey(std::string_view password, std::size_t keyLen) {
  Bytes key;
  Bytes block;
  while (key.size() < keyLen) {
    Bytes input = block;
    input.insert(input.end(), password.begin(), password.end());
    auto d = md5(input);
    block.assign(d.begin(), d.end());
    key.insert(key.end(), d.begin(), d.end());
  }
  key.resize(keyLen);
  return key;
}

namespace {

// One HKDF run through OpenSSL: `mode` is "EXTRACT_AND_EXPAND", "EXTRACT_ONLY" (salt used, the
// output is the digest's size) or "EXPAND_ONLY" (info used).
Bytes hkdf(const char* digest, const char* mode, std::span<const uint8_t> key,
           std::span<const uint8_t> salt, std::span<const uint8_t> info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("HKDF unavailable");
  // An empty salt or info is left out: OpenSSL refuses some modes given an empty one.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(key.data()), key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("HKDF derivation failed");
  return out;
}

}  // namespace

Bytes hkdfSha1(std::span<const uint8_t> key, std::span<const uint8_t> salt,
               std::span<const uint8_t> info, std::size_t length) {
  return hkdf("SHA1", "EXTRACT_AND_EXPAND", key, salt, info, length);
}

Bytes hkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> key) {
  return hkdf("SHA256", "EXTRACT_ONLY", key, salt, {}, 32);
}

Bytes hkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       std::size_t length) {
  return hkdf("SHA256", "EXPAND_ONLY", prk, {}, info, length);
}

void randomBytes(std::span<uint8_t> out) {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium initialisation failed");
  // An empty span may hold no buffer at all, and the library's buffer must not be null.
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

uint32_t randomBetween(uint32_t lo, uint32_t hi) {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium initialisation failed");
  if (hi <= lo) return lo;
  return lo + randombytes_uniform(hi - lo + 1);
}

void aesEncryptBlock(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out) {
  aesBlock(key, in, out, true);
}
void aesDecryptBlock(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out) {
  aesBlock(key, in, out, false);
}

uint32_t fnv1a32(std::span<const uint8_t> data) {
  uint32_t h = 0x811c9dc5;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x01000193;
  }
  return h;
}

uint32_t crc32(std::span<const uint8_t> data) {
  return uint32_t(::crc32(0L, data.data(), uInt(data.size())));
}

Shake128Stream::Shake128Stream(std::span<const uint8_t> seed) : seed_(seed.begin(), seed.end()) {
  refill();
}

// OpenSSL 3.0 can only produce an XOF output in one call, so the stream regenerates a twice
// longer output when it runs dry; the total work stays linear in the bytes read.
void Shake128Stream::refill() {
  std::size_t len = buffer_.empty() ? 4096 : buffer_.size() * 2;
  Bytes out(len);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestInit_ex(c, EVP_shake128(), nullptr) &&
            EVP_DigestUpdate(c, seed_.data(), seed_.size()) &&
            EVP_DigestFinalXOF(c, out.data(), out.size());
  EVP_MD_CTX_free(c);
  if (!ok) throw std::runtime_error("SHAKE128 failed");
  buffer_ = std::move(out);
}

uint16_t Shake128Stream::nextU16() {
  if (pos_ + 2 > buffer_.size()) refill();
  uint16_t v = uint16_t(buffer_[pos_] << 8 | buffer_[pos_ + 1]);
  pos_ += 2;
  return v;
}

}  // namespace engine::crypto
