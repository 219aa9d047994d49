#include "engine/crypto/hpke.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <stdexcept>
#include <string_view>

#include "engine/crypto/hash.h"

namespace engine::crypto::hpke {

namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";

const EVP_MD* digestOf(uint16_t kdf) {
  switch (kdf) {
    case kKdfHkdfSha256:
      return EVP_sha256();
    case kKdfHkdfSha384:
      return EVP_sha384();
    case kKdfHkdfSha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

std::optional<AeadKind> aeadOf(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm:
      return AeadKind::kAes128Gcm;
    case kAeadAes256Gcm:
      return AeadKind::kAes256Gcm;
    case kAeadChaCha20Poly1305:
      return AeadKind::kChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

void append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void appendU16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

Bytes hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  static const uint8_t kNoKey = 0;
  if (!HMAC(md, key.empty() ? &kNoKey : key.data(), int(key.size()), data.data(), data.size(),
            out.data(), &len)) {
    throw std::runtime_error("hpke: HMAC failed");
  }
  out.resize(len);
  return out;
}

// HKDF (RFC 5869) over one of the KDFs' hashes.
struct Hkdf {
  const EVP_MD* md;
  std::size_t hashLen() const { return std::size_t(EVP_MD_get_size(md)); }
  Bytes extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) const {
    return hmac(md, salt, ikm);  // an empty salt is HashLen zeros: the same HMAC key
  }
  Bytes expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
               std::size_t length) const {
    if (length > 255 * hashLen()) throw std::invalid_argument("hpke: expand too long");
    Bytes out, block;
    for (uint8_t i = 1; out.size() < length; ++i) {
      Bytes input = block;
      append(input, info);
      input.push_back(i);
      block = hmac(md, prk, input);
      append(out, block);
    }
    out.resize(length);
    return out;
  }
};

// LabeledExtract and LabeledExpand (section 4) under one suite_id.
struct Labeled {
  Hkdf hkdf;
  Bytes suiteId;
  Bytes extract(std::span<const uint8_t> salt, std::string_view label,
                std::span<const uint8_t> ikm) const {
    Bytes labeled;
    append(labeled, kVersionLabel);
    append(labeled, suiteId);
    append(labeled, label);
    append(labeled, ikm);
    return hkdf.extract(salt, labeled);
  }
  Bytes expand(std::span<const uint8_t> prk, std::string_view label, std::span<const uint8_t> info,
               std::size_t length) const {
    Bytes labeled;
    appendU16(labeled, uint16_t(length));
    append(labeled, kVersionLabel);
    append(labeled, suiteId);
    append(labeled, label);
    append(labeled, info);
    return hkdf.expand(prk, labeled, length);
  }
};

Labeled kemLabels() {
  Labeled l{Hkdf{EVP_sha256()}, {}};
  append(l.suiteId, std::string_view("KEM"));
  appendU16(l.suiteId, kKemX25519HkdfSha256);
  return l;
}

void requireSupported(const Suite& suite) {
  if (!supported(suite)) {
    throw std::invalid_argument("hpke: unsupported KDF " + std::to_string(suite.kdf) + " / AEAD " +
                                std::to_string(suite.aead));
  }
}

void requireKey(std::span<const uint8_t> key, const char* what) {
  if (key.size() != 32)
    throw std::invalid_argument(std::string("hpke: ") + what + " is not 32 bytes");
}

// DH(sk, pk) of X25519; an all-zero result (a small-order public key) is refused (section 7.1.4).
Bytes dh(std::span<const uint8_t> sk, std::span<const uint8_t> pk) {
  if (sodium_init() < 0) throw std::runtime_error("hpke: libsodium");
  Bytes out(32);
  if (crypto_scalarmult(out.data(), sk.data(), pk.data()) != 0) {
    throw std::runtime_error("hpke: the key exchange gave the all-zero value");
  }
  return out;
}

// ExtractAndExpand of the KEM (section 4.1).
Bytes sharedSecret(std::span<const uint8_t> dhValue, std::span<const uint8_t> enc,
                   std::span<const uint8_t> pkR) {
  const Labeled kem = kemLabels();
  Bytes kemContext(enc.begin(), enc.end());
  append(kemContext, pkR);
  Bytes prk = kem.extract({}, "eae_prk", dhValue);
  return kem.expand(prk, "shared_secret", kemContext, 32);
}

// KeySchedule of the base mode (section 5.1): no PSK.
Context keySchedule(const Suite& suite, std::span<const uint8_t> shared,
                    std::span<const uint8_t> info) {
  Labeled l{Hkdf{digestOf(suite.kdf)}, {}};
  append(l.suiteId, std::string_view("HPKE"));
  appendU16(l.suiteId, kKemX25519HkdfSha256);
  appendU16(l.suiteId, suite.kdf);
  appendU16(l.suiteId, suite.aead);
  Bytes context{0x00};  // mode_base
  append(context, l.extract({}, "psk_id_hash", {}));
  append(context, l.extract({}, "info_hash", info));
  Bytes secret = l.extract(shared, "secret", {});
  const AeadKind kind = *aeadOf(suite.aead);
  Bytes key = l.expand(secret, "key", context, Aead::keyLen(kind));
  Bytes nonce = l.expand(secret, "base_nonce", context, Aead::nonceLen(kind));
  return Context(suite, std::move(key), std::move(nonce));
}

}  // namespace

bool supported(const Suite& suite) { return digestOf(suite.kdf) && aeadOf(suite.aead); }

KeyPair deriveKeyPair(std::span<const uint8_t> ikm) {
  if (ikm.size() < 32) throw std::invalid_argument("hpke: fewer than 32 bytes to derive a key");
  if (sodium_init() < 0) throw std::runtime_error("hpke: libsodium");
  const Labeled kem = kemLabels();
  Bytes prk = kem.extract({}, "dkp_prk", ikm);
  KeyPair k{kem.expand(prk, "sk", {}, 32), Bytes(32)};
  crypto_scalarmult_base(k.publicKey.data(), k.privateKey.data());
  return k;
}

KeyPair generateKeyPair() {
  Bytes ikm(32);
  randomBytes(ikm);
  return deriveKeyPair(ikm);
}

Context::Context(const Suite& suite, Bytes key, Bytes baseNonce)
    : aead_(*aeadOf(suite.aead), key), key_(std::move(key)), baseNonce_(std::move(baseNonce)) {}

Bytes Context::nonce() const {
  Bytes n = baseNonce_;
  uint64_t s = sequence_;
  for (std::size_t i = n.size(); i-- > 0 && s != 0; s >>= 8) n[i] ^= uint8_t(s);
  return n;
}

Bytes Context::seal(std::span<const uint8_t> aad, std::span<const uint8_t> plain) {
  if (sequence_ == UINT64_MAX) throw std::runtime_error("hpke: message limit reached");
  Bytes out(plain.size() + Aead::kTagLen);
  aead_.seal(nonce(), plain, out.data(), aad);
  ++sequence_;
  return out;
}

std::optional<Bytes> Context::open(std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  if (sealed.size() < Aead::kTagLen || sequence_ == UINT64_MAX) return std::nullopt;
  Bytes out(sealed.size() - Aead::kTagLen);
  if (!aead_.open(nonce(), sealed, out.data(), aad)) return std::nullopt;
  ++sequence_;
  return out;
}

Sender setupBaseSender(const Suite& suite, std::span<const uint8_t> recipientPublicKey,
                       std::span<const uint8_t> info, const KeyPair* ephemeral) {
  requireSupported(suite);
  requireKey(recipientPublicKey, "the recipient's public key");
  const KeyPair e = ephemeral ? *ephemeral : generateKeyPair();
  Bytes shared =
      sharedSecret(dh(e.privateKey, recipientPublicKey), e.publicKey, recipientPublicKey);
  return Sender{e.publicKey, keySchedule(suite, shared, info)};
}

Context setupBaseReceiver(const Suite& suite, std::span<const uint8_t> enc,
                          std::span<const uint8_t> recipientPrivateKey,
                          std::span<const uint8_t> info) {
  requireSupported(suite);
  requireKey(enc, "the encapsulated key");
  requireKey(recipientPrivateKey, "the recipient's private key");
  if (sodium_init() < 0) throw std::runtime_error("hpke: libsodium");
  Bytes pkR(32);
  crypto_scalarmult_base(pkR.data(), recipientPrivateKey.data());
  Bytes shared = sharedSecret(dh(recipientPrivateKey, enc), enc, pkR);
  return keySchedule(suite, shared, info);
}

}  // namespace engine::crypto::hpke
