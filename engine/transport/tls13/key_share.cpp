#include "engine/transport/tls13/key_share.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <stdexcept>

#include "engine/crypto/hash.h"

namespace engine::transport::tls13 {

namespace {

class X25519Share final : public KeyShare {
 public:
  X25519Share() : KeyShare(kX25519), private_(32) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
    crypto::randomBytes(private_);
    public_.resize(32);
    crypto_scalarmult_base(public_.data(), private_.data());
  }
  ~X25519Share() override { sodium_memzero(private_.data(), private_.size()); }
  crypto::Bytes sharedSecret(std::span<const uint8_t> peer) const override {
    return x25519(private_, peer);
  }
  crypto::Bytes x25519Private() const override { return private_; }

 private:
  crypto::Bytes private_;
};

class EcShare final : public KeyShare {
 public:
  EcShare(uint16_t group, const char* curve) : KeyShare(group) {
    key_ = EVP_EC_gen(curve);
    if (!key_) throw std::runtime_error("tls: EC key generation failed");
    std::size_t n = 0;
    unsigned char* pub = nullptr;
    n = EVP_PKEY_get1_encoded_public_key(key_, &pub);
    if (n == 0) throw std::runtime_error("tls: EC key encoding failed");
    public_.assign(pub, pub + n);
    OPENSSL_free(pub);
  }
  ~EcShare() override { EVP_PKEY_free(key_); }
  crypto::Bytes sharedSecret(std::span<const uint8_t> peer) const override {
    // The server's point must be an uncompressed point of the same curve.
    if (peer.size() != public_.size() || peer[0] != 4) {
      throw std::runtime_error("tls handshake: the server's key share is not a curve point");
    }
    EVP_PKEY* other = EVP_PKEY_new();
    crypto::Bytes out;
    bool ok = other && EVP_PKEY_copy_parameters(other, key_) == 1 &&
              EVP_PKEY_set1_encoded_public_key(other, peer.data(), peer.size()) == 1;
    EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(key_, nullptr) : nullptr;
    std::size_t len = 0;
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, other) == 1 &&
         EVP_PKEY_derive(ctx, nullptr, &len) == 1;
    if (ok) {
      out.resize(len);
      ok = EVP_PKEY_derive(ctx, out.data(), &len) == 1;
      out.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(other);
    if (!ok) throw std::runtime_error("tls handshake: the server's key share is not a curve point");
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace

bool KeyShare::supported(uint16_t group) {
  return group == kX25519 || group == kSecp256r1 || group == kSecp384r1 || group == kSecp521r1;
}

std::unique_ptr<KeyShare> KeyShare::generate(uint16_t group) {
  switch (group) {
    case kX25519:
      return std::make_unique<X25519Share>();
    case kSecp256r1:
      return std::make_unique<EcShare>(group, "P-256");
    case kSecp384r1:
      return std::make_unique<EcShare>(group, "P-384");
    case kSecp521r1:
      return std::make_unique<EcShare>(group, "P-521");
  }
  throw std::invalid_argument("tls: group " + std::to_string(group) + " is not supported");
}

crypto::Bytes x25519(std::span<const uint8_t> privateKey, std::span<const uint8_t> publicKey) {
  if (privateKey.size() != 32 || publicKey.size() != 32) {
    throw std::runtime_error("tls handshake: an X25519 key is not 32 bytes");
  }
  crypto::Bytes out(32);
  if (crypto_scalarmult(out.data(), privateKey.data(), publicKey.data()) != 0) {
    throw std::runtime_error("tls handshake: the X25519 share is a low-order point");
  }
  return out;
}

}  // namespace engine::transport::tls13
