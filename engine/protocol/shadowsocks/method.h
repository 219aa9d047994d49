// The shadowsocks methods this engine speaks and how a method turns the configured password into
// the master key: classic AEAD methods stretch the password (EVP_BytesToKey), the 2022 methods
// take a base64 pre-shared key of exactly the key length, "none" carries no key.
#pragma once

#include <string>
#include <string_view>

#include "engine/crypto/aead.h"
#include "engine/crypto/bytes.h"

namespace engine::protocol::shadowsocks {

enum class Edition { kNone, kAead, k2022 };

struct Method {
  std::string name;
  Edition edition = Edition::kNone;
  crypto::AeadKind aead = crypto::AeadKind::kAes128Gcm;
  std::size_t keyLen = 0;  // also the salt length
};

// Throws std::invalid_argument with "unsupported shadowsocks method ..." for unknown names.
Method methodByName(std::string_view name);

// The master key for `password`; throws std::invalid_argument naming the problem for a 2022 key
// that is not valid base64 or has the wrong length.
crypto::Bytes masterKey(const Method& method, std::string_view password);

// The per-session key: HKDF-SHA1 "ss-subkey" (classic) or BLAKE3 derive_key (2022).
crypto::Bytes sessionKey(const Method& method, std::span<const uint8_t> key,
                         std::span<const uint8_t> salt);

}  // namespace engine::protocol::shadowsocks
