// Ephemeral key pairs of the named groups the own client offers in key_share (X25519 on
// libsodium, P-256 and P-384 on OpenSSL) and the shared secret with the server's share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/crypto/bytes.h"

namespace engine::transport::tls13 {

enum NamedGroup : uint16_t {
  kSecp256r1 = 0x0017,
  kSecp384r1 = 0x0018,
  kSecp521r1 = 0x0019,
  kX25519 = 0x001d,
};

class KeyShare {
 public:
  // A fresh key pair of `group`; throws std::invalid_argument for a group not spoken here.
  static std::unique_ptr<KeyShare> generate(uint16_t group);
  // Whether generate() takes `group`.
  static bool supported(uint16_t group);
  virtual ~KeyShare() = default;
  uint16_t group() const { return group_; }
  // The public value as key_share carries it.
  const crypto::Bytes& publicKey() const { return public_; }
  // The shared secret with the server's public value; throws std::runtime_error("tls ...")
  // for a value that is not a point of the group.
  virtual crypto::Bytes sharedSecret(std::span<const uint8_t> peer) const = 0;
  // The X25519 private scalar (REALITY derives its key from it); empty for other groups.
  virtual crypto::Bytes x25519Private() const { return {}; }

 protected:
  explicit KeyShare(uint16_t group) : group_(group) {}
  uint16_t group_;
  crypto::Bytes public_;
};

// X25519 of a private scalar and a public value (REALITY's own exchange); throws on a
// low-order point.
crypto::Bytes x25519(std::span<const uint8_t> privateKey, std::span<const uint8_t> publicKey);

}  // namespace engine::transport::tls13
