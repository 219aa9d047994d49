#include "engine/protocol/shadowsocks/method.h"

#include <stdexcept>

#include "base/base64.h"
#include "engine/crypto/blake3.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::shadowsocks {

using crypto::AeadKind;

Method methodByName(std::string_view name) {
  struct Entry {
    std::string_view name;
    Edition edition;
    AeadKind aead;
  };
  static constexpr Entry kMethods[] = {
      {"none", Edition::kNone, AeadKind::kAes128Gcm},
      {"aes-128-gcm", Edition::kAead, AeadKind::kAes128Gcm},
      {"aes-192-gcm", Edition::kAead, AeadKind::kAes192Gcm},
      {"aes-256-gcm", Edition::kAead, AeadKind::kAes256Gcm},
      {"chacha20-ietf-poly1305", Edition::kAead, AeadKind::kChaCha20Poly1305},
      {"xchacha20-ietf-poly1305", Edition::kAead, AeadKind::kXChaCha20Poly1305},
      {"2022-blake3-aes-128-gcm", Edition::k2022, AeadKind::kAes128Gcm},
      {"2022-blake3-aes-256-gcm", Edition::k2022, AeadKind::kAes256Gcm},
      {"2022-blake3-chacha20-poly1305", Edition::k2022, AeadKind::kChaCha20Poly1305},
  };
  if (const auto* stream = crypto::streamCipherByName(name)) {
    return Method{std::string(name), Edition::kStream, AeadKind::kAes128Gcm, stream->keyLen,
                  stream};
  }
  for (const auto& e : kMethods) {
    if (e.name == name) {
      Method m{std::string(name), e.edition, e.aead, 0};
      if (e.edition != Edition::kNone) m.keyLen = crypto::Aead::keyLen(e.aead);
      return m;
    }
  }
  throw std::invalid_argument("unsupported shadowsocks method \"" + std::string(name) + "\"");
}

crypto::Bytes masterKey(const Method& method, std::string_view password) {
  switch (method.edition) {
    case Edition::kNone:
      return {};
    case Edition::kStream:
    case Edition::kAead:
      if (password.empty()) throw std::invalid_argument("shadowsocks password is empty");
      return crypto::evpBytesToKey(password, method.keyLen);
    case Edition::k2022: {
      crypto::Bytes key;
      try {
        key = base::base64Decode(password);
      } catch (const std::invalid_argument&) {
        throw std::invalid_argument("shadowsocks method " + method.name +
                                    " needs a base64 key as password");
      }
      if (key.size() != method.keyLen) {
        throw std::invalid_argument("shadowsocks method " + method.name + " needs a " +
                                    std::to_string(method.keyLen) + "-byte key, got " +
                                    std::to_string(key.size()) + " bytes");
      }
      return key;
    }
  }
  return {};
}

crypto::Bytes sessionKey(const Method& method, std::span<const uint8_t> key,
                         std::span<const uint8_t> salt) {
  if (method.edition == Edition::kAead) {
    static constexpr std::string_view kInfo = "ss-subkey";
    return crypto::hkdfSha1(key, salt, crypto::asBytes(kInfo), method.keyLen);
  }
  crypto::Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  auto h = crypto::Blake3::deriveKey("shadowsocks 2022 session subkey");
  h.update(material);
  crypto::Bytes out(method.keyLen);
  h.finalize(out);
  return out;
}

}  // namespace engine::protocol::shadowsocks
