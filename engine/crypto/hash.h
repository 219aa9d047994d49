// Hashes, key derivations, block-cipher helpers and randomness the proxy protocols build on.
// Thin wrappers over OpenSSL and libsodium; all functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/crypto/bytes.h"

namespace engine::crypto {

std::array<uint8_t, 16> md5(std::span<const uint8_t> data);
std::array<uint8_t, 20> sha1(std::span<const uint8_t> data);
std::array<uint8_t, 28> sha224(std::span<const uint8_t> data);
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// The password-to-key rule of the classic shadowsocks methods (OpenSSL's EVP_BytesToKey with
// MD5, one round, no salt): D_i = MD5(D_{i-1} || password), concatenated to `keyLen` bytes.
Bytes evpBytesToKey(std::string_view password, std::size_t keyLen);

// HKDF (RFC 5869) with SHA-1.
Bytes hkdfSha1(std::span<const uint8_t> key, std::span<const uint8_t> salt,
               std::span<const uint8_t> info, std::size_t length);
// The two HKDF steps on their own, with SHA-256 (TLS 1.3 and QUIC key schedules).
Bytes hkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> key);
Bytes hkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                       std::size_t length);

// Fills `out` with cryptographically secure random bytes.
void randomBytes(std::span<uint8_t> out);
// A uniform random integer in [lo, hi].
uint32_t randomBetween(uint32_t lo, uint32_t hi);

// One AES block (16 bytes) in ECB mode with a 16- or 32-byte key; `out` may alias `in`.
void aesEncryptBlock(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out);
void aesDecryptBlock(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out);

uint32_t fnv1a32(std::span<const uint8_t> data);
uint32_t crc32(std::span<const uint8_t> data);

// The SHAKE128 output stream of a seed, read a few bytes at a time.
class Shake128Stream {
 public:
  explicit Shake128Stream(std::span<const uint8_t> seed);
  uint16_t nextU16();  // big-endian

 private:
  void refill();
  Bytes seed_;
  Bytes buffer_;
  std::size_t pos_ = 0;
};

}  // namespace engine::crypto
