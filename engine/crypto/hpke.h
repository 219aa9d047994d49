// Hybrid Public Key Encryption (RFC 9180), base mode, with the KEM DHKEM(X25519, HKDF-SHA256),
// the KDFs HKDF-SHA256/384/512 and the AEADs AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305:
// what Encrypted Client Hello seals its inner ClientHello with. Single-shot key schedule, then a
// context that seals (sender) or opens (receiver) a sequence of messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/crypto/aead.h"
#include "engine/crypto/bytes.h"

namespace engine::crypto::hpke {

// The algorithm identifiers of RFC 9180 section 7.
constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
constexpr uint16_t kKdfHkdfSha256 = 0x0001;
constexpr uint16_t kKdfHkdfSha384 = 0x0002;
constexpr uint16_t kKdfHkdfSha512 = 0x0003;
constexpr uint16_t kAeadAes128Gcm = 0x0001;
constexpr uint16_t kAeadAes256Gcm = 0x0002;
constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

// A KDF and AEAD pair (the KEM is always DHKEM(X25519, HKDF-SHA256)).
struct Suite {
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
  bool operator==(const Suite&) const = default;
};

// Whether this code runs the pair.
bool supported(const Suite& suite);

struct KeyPair {
  Bytes privateKey;  // 32 bytes
  Bytes publicKey;   // 32 bytes, the encoding SerializePublicKey gives
};
// DeriveKeyPair of the KEM from at least 32 bytes of input keying material.
KeyPair deriveKeyPair(std::span<const uint8_t> ikm);
KeyPair generateKeyPair();

// The encryption context of one setup: its key, base nonce and message counter.
class Context {
 public:
  Context(const Suite& suite, Bytes key, Bytes baseNonce);
  // Seal / Open of the next message of the sequence. Open returns nothing when the message does
  // not authenticate (and does not advance the sequence then).
  Bytes seal(std::span<const uint8_t> aad, std::span<const uint8_t> plain);
  std::optional<Bytes> open(std::span<const uint8_t> aad, std::span<const uint8_t> sealed);
  const Bytes& key() const { return key_; }
  const Bytes& baseNonce() const { return baseNonce_; }

 private:
  Bytes nonce() const;
  Aead aead_;
  Bytes key_, baseNonce_;
  uint64_t sequence_ = 0;
};

// SetupBaseS: encapsulates to the recipient's public key. `ephemeral` fixes the sender's key pair
// (for known-answer tests); empty: a fresh one. Throws std::invalid_argument for an unsupported
// suite or a public key of the wrong size, std::runtime_error when the shared secret is all zero.
struct Sender {
  Bytes enc;  // the encapsulated key, sent to the recipient
  Context context;
};
Sender setupBaseSender(const Suite& suite, std::span<const uint8_t> recipientPublicKey,
                       std::span<const uint8_t> info, const KeyPair* ephemeral = nullptr);
// SetupBaseR: decapsulates `enc` with the recipient's private key. Throws as setupBaseSender.
Context setupBaseReceiver(const Suite& suite, std::span<const uint8_t> enc,
                          std::span<const uint8_t> recipientPrivateKey,
                          std::span<const uint8_t> info);

}  // namespace engine::crypto::hpke
