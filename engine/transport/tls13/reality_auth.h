// REALITY authentication on the client: the ClientHello's session id carries, sealed with
// AES-256-GCM under a key both sides derive from X25519 (the hello's X25519 share and the
// server's public key), the client version, the time and the short id; the server proves it
// holds the private key by sending a temporary Ed25519 certificate whose signature is an
// HMAC-SHA512 under that key of the certificate's public key. A server that answers with any
// other certificate is the real site the REALITY server stands in front of.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/adapter/clock.h"
#include "engine/transport/tls13/tls13_stream.h"

namespace engine::transport::tls13 {

struct RealityKey {
  crypto::Bytes publicKey;                  // the server's X25519 public key
  std::array<uint8_t, 8> shortId{};         // zero-padded
  std::array<uint8_t, 3> version{1, 8, 0};  // the client version the session id carries
  // Throws std::invalid_argument naming the field for a key that is not a base64 (URL-safe or
  // standard) X25519 key, or a short id that is not up to 16 hex digits.
  static RealityKey parse(const std::string& publicKey, const std::string& shortId);
};

// The key the session id is sealed with: HKDF-SHA256 of the X25519 secret, salted with the
// first 20 bytes of the hello's random, info "REALITY".
crypto::Bytes realityAuthKey(std::span<const uint8_t> sharedSecret,
                             std::span<const uint8_t, 32> helloRandom);

// The session id's 16 plaintext bytes: version, a zero byte, the Unix time (big-endian, 32 bits),
// the short id.
std::array<uint8_t, 16> realitySessionPlaintext(const RealityKey& key, uint32_t unixTime);

// The certificate signature a REALITY server sends: HMAC-SHA512(authKey, Ed25519 public key).
crypto::Bytes realityCertificateSignature(std::span<const uint8_t> authKey,
                                          std::span<const uint8_t> ed25519PublicKey);

// The hooks of one REALITY connection.
class RealityHooks final : public HandshakeHooks {
 public:
  RealityHooks(const RealityKey& key, const adapter::Clock& clock) : key_(key), clock_(clock) {}
  // Throws std::runtime_error when the hello has no X25519 share (REALITY needs one).
  void sealHello(BuiltHello& hello, HelloInputs& in, const KeyShare* x25519) override;
  // True for the REALITY server's certificate; throws std::runtime_error("reality: the server
  // answered as the real site ...") for any other.
  bool vouchFor(X509* leaf) override;

 private:
  const RealityKey& key_;
  const adapter::Clock& clock_;
  crypto::Bytes authKey_;
};

}  // namespace engine::transport::tls13
