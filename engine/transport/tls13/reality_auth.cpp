#include "engine/transport/tls13/reality_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

#include "base/base64.h"
#include "engine/crypto/aead.h"
#include "engine/crypto/hash.h"
#include "engine/transport/tls13/peer_certificate.h"

namespace engine::transport::tls13 {

RealityKey RealityKey::parse(const std::string& publicKey, const std::string& shortId) {
  RealityKey k;
  // Keys are written URL-safe without padding; the standard alphabet is taken too.
  std::string text = publicKey;
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4) text.push_back('=');
  try {
    k.publicKey = base::base64Decode(text);
  } catch (const std::invalid_argument&) {
  }
  if (k.publicKey.size() != 32) {
    throw std::invalid_argument("tls.reality.public_key is not a base64 X25519 public key");
  }
  crypto::Bytes id;
  try {
    id = crypto::fromHex(shortId);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("tls.reality.short_id \"" + shortId +
                                "\" is not an even number of hex digits");
  }
  if (id.size() > 8) {
    throw std::invalid_argument("tls.reality.short_id \"" + shortId + "\" is over 16 hex digits");
  }
  std::copy(id.begin(), id.end(), k.shortId.begin());
  return k;
}

crypto::Bytes realityAuthKey(std::span<const uint8_t> sharedSecret,
                             std::span<const uint8_t, 32> helloRandom) {
  const std::string_view info = "REALITY";
  auto prk = crypto::hkdfSha256Extract(helloRandom.first(20), sharedSecret);
  return crypto::hkdfSha256Expand(prk, crypto::asBytes(info), 32);
}

std::array<uint8_t, 16> realitySessionPlaintext(const RealityKey& key, uint32_t unixTime) {
  std::array<uint8_t, 16> p{};
  std::copy(key.version.begin(), key.version.end(), p.begin());
  p[4] = uint8_t(unixTime >> 24);
  p[5] = uint8_t(unixTime >> 16);
  p[6] = uint8_t(unixTime >> 8);
  p[7] = uint8_t(unixTime);
  std::copy(key.shortId.begin(), key.shortId.end(), p.begin() + 8);
  return p;
}

crypto::Bytes realityCertificateSignature(std::span<const uint8_t> authKey,
                                          std::span<const uint8_t> ed25519PublicKey) {
  crypto::Bytes out(64);
  unsigned n = 0;
  HMAC(EVP_sha512(), authKey.data(), int(authKey.size()), ed25519PublicKey.data(),
       ed25519PublicKey.size(), out.data(), &n);
  return out;
}

void RealityHooks::sealHello(BuiltHello& hello, HelloInputs& in, const KeyShare* x25519) {
  if (!x25519) throw std::runtime_error("reality: the ClientHello offers no X25519 key share");
  authKey_ = realityAuthKey(x25519->sharedSecret(key_.publicKey), in.random);
  if (hello.message.size() < hello.sessionIdOffset + 32) {
    throw std::runtime_error("reality: the ClientHello has no 32-byte session id");
  }
  uint8_t* sid = hello.message.data() + hello.sessionIdOffset;
  std::fill(sid, sid + 32, 0);  // the additional data is the hello with a zero session id
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
  auto plain = realitySessionPlaintext(key_, uint32_t(now));
  crypto::Aead aead(crypto::AeadKind::kAes256Gcm, authKey_);
  crypto::Bytes sealed(32);
  crypto::Bytes aad = hello.message;
  aead.seal(std::span(in.random).subspan(20, 12), plain, sealed.data(), aad);
  std::copy(sealed.begin(), sealed.end(), sid);
  in.sessionId = sealed;
}

bool RealityHooks::vouchFor(X509* leaf) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  crypto::Bytes pub(32);
  std::size_t len = pub.size();
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, leaf);
  if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 &&
      EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == 32 && sig &&
      ASN1_STRING_length(sig) == 64) {
    crypto::Bytes expected = realityCertificateSignature(authKey_, pub);
    if (CRYPTO_memcmp(ASN1_STRING_get0_data(sig), expected.data(), 64) == 0) return true;
  }
  throw std::runtime_error(
      "reality: the server answered as the real site, not as REALITY (check public_key and "
      "short_id)");
}

}  // namespace engine::transport::tls13
