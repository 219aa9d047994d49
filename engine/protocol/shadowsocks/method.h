// The shadowsocks methods this engine speaks and how a method turns the configured password into
// the master key: classic AEAD and stream methods stretch the password (EVP_BytesToKey), the 2022
// methods take a base64 pre-shared key of exactly the key length, "none" carries no key. The
// stream methods carry no authentication: they run because servers still speak them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/aead.h"
#include "engine/crypto/bytes.h"
#include "engine/crypto/stream_cipher.h"

namespace engine::protocol::shadowsocks {

enum class Edition { kNone, kStream, kAead, k2022 };

struct Method {
  std::string name;
  Edition edition = Edition::kNone;
  crypto::AeadKind aead = crypto::AeadKind::kAes128Gcm;
  std::size_t keyLen = 0;                            // also the salt length of the AEAD editions
  const crypto::StreamCipherSpec* stream = nullptr;  // kStream: the cipher and its IV length
};

// Throws std::invalid_argument with "unsupported shadowsocks method ..." for unknown names.
Method methodByName(std::string_view name);

// The master key for `password`; throws std::invalid_argument naming the problem for a 2022 key
// that is not valid base64 or has the wrong length.
crypto::Bytes masterKey(const Method& method, std::string_view password);

// The per-session key: HKDF-SHA1 "ss-subkey" (classic) or BLAKE3 derive_key (2022).
crypto::Bytes sessionKey(const Method& method, std::span<const uint8_t> key,
                         std::span<const uint8_t> salt);

// What the stream and the packet codec share: the AEAD tag length, the widest gap the 2022 edition
// accepts between a header's time stamp and the local clock (seconds), big-endian integers.
inline constexpr std::size_t kTag = crypto::Aead::kTagLen;
inline constexpr uint64_t kMaxClockSkew = 30;

inline void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

inline void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

inline uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace engine::protocol::shadowsocks
