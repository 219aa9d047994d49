// The TLS 1.3 key schedule: HKDF-Expand-Label, Derive-Secret, the early/handshake/master chain,
// traffic keys and Finished values, for the SHA-256 and SHA-384 cipher suites. Pure functions
// of their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/crypto/aead.h"
#include "engine/crypto/bytes.h"

namespace engine::transport::tls13 {

// The TLS 1.3 cipher suites this client speaks.
enum class CipherSuite : uint16_t {
  kAes128GcmSha256 = 0x1301,
  kAes256GcmSha384 = 0x1302,
  kChaCha20Poly1305Sha256 = 0x1303,
};

// The hash and AEAD one suite names; null when `code` is not a TLS 1.3 suite spoken here.
struct SuiteInfo {
  CipherSuite suite;
  bool sha384;  // else SHA-256
  crypto::AeadKind aead;
  std::size_t keyLen;
};
const SuiteInfo* suiteInfo(uint16_t code);

std::size_t hashLen(bool sha384);
crypto::Bytes hashOf(bool sha384, std::span<const uint8_t> data);
crypto::Bytes hmac(bool sha384, std::span<const uint8_t> key, std::span<const uint8_t> data);
crypto::Bytes hkdfExtract(bool sha384, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
crypto::Bytes hkdfExpand(bool sha384, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                         std::size_t length);
// HKDF-Expand-Label(secret, "tls13 " + label, context, length).
crypto::Bytes expandLabel(bool sha384, std::span<const uint8_t> secret, std::string_view label,
                          std::span<const uint8_t> context, std::size_t length);

// The running hash of the handshake messages. Holds the messages themselves until the suite is
// known (the hash is picked by the ServerHello), then hashes on the fly.
class Transcript {
 public:
  void add(std::span<const uint8_t> message);
  // Picks the hash. After a HelloRetryRequest the first ClientHello is replaced by its
  // message_hash message, as the protocol asks.
  void choose(bool sha384);
  void replaceWithMessageHash();
  crypto::Bytes hash() const;
  bool sha384() const { return sha384_; }

 private:
  crypto::Bytes messages_;
  bool sha384_ = false;
};

// The secrets of one connection, derived step by step as the handshake goes.
struct Secrets {
  crypto::Bytes handshake;  // the handshake secret
  crypto::Bytes master;
  crypto::Bytes clientHandshake, serverHandshake;
  crypto::Bytes clientApplication, serverApplication;
};

// Handshake and master secrets from the (EC)DHE shared secret (no pre-shared key).
Secrets handshakeSecrets(bool sha384, std::span<const uint8_t> shared,
                         std::span<const uint8_t> helloHash);
void applicationSecrets(bool sha384, Secrets& s, std::span<const uint8_t> serverFinishedHash);

// The AEAD key and IV of one traffic secret.
struct TrafficKeys {
  crypto::Bytes key, iv;
};
TrafficKeys trafficKeys(const SuiteInfo& suite, std::span<const uint8_t> secret);
// The next generation of a traffic secret (KeyUpdate).
crypto::Bytes nextTrafficSecret(bool sha384, std::span<const uint8_t> secret);
// The verify_data of a Finished message for `baseSecret` over the transcript hash.
crypto::Bytes finishedValue(bool sha384, std::span<const uint8_t> baseSecret,
                            std::span<const uint8_t> transcriptHash);

}  // namespace engine::transport::tls13
