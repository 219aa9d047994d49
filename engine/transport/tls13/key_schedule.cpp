#include "engine/transport/tls13/key_schedule.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace engine::transport::tls13 {

namespace {

const EVP_MD* md(bool sha384) { return sha384 ? EVP_sha384() : EVP_sha256(); }

const SuiteInfo kSuites[] = {
    {CipherSuite::kAes128GcmSha256, false, crypto::AeadKind::kAes128Gcm, 16},
    {CipherSuite::kAes256GcmSha384, true, crypto::AeadKind::kAes256Gcm, 32},
    {CipherSuite::kChaCha20Poly1305Sha256, false, crypto::AeadKind::kChaCha20Poly1305, 32},
};

// An HMAC context with its digest set and no key, copied for each MAC (never freed).
EVP_MAC_CTX* hmacTemplate(const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  if (ctx && !EVP_MAC_CTX_set_params(ctx, params)) {
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

}  // namespace

const SuiteInfo* suiteInfo(uint16_t code) {
  for (const auto& s : kSuites) {
    if (uint16_t(s.suite) == code) return &s;
  }
  return nullptr;
}

std::size_t hashLen(bool sha384) { return sha384 ? 48 : 32; }

crypto::Bytes hashOf(bool sha384, std::span<const uint8_t> data) {
  crypto::Bytes out(hashLen(sha384));
  unsigned n = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &n, md(sha384), nullptr)) {
    throw std::runtime_error("tls: hash failed");
  }
  return out;
}

crypto::Bytes hmac(bool sha384, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // The MAC and its digest are looked up once: a handshake computes a few dozen HMACs, and
  // OpenSSL's one-shot HMAC() fetches both from the provider each time.
  static EVP_MAC_CTX* const kTemplates[2] = {hmacTemplate("SHA256"), hmacTemplate("SHA384")};
  EVP_MAC_CTX* ctx = kTemplates[sha384] ? EVP_MAC_CTX_dup(kTemplates[sha384]) : nullptr;
  crypto::Bytes out(hashLen(sha384));
  std::size_t n = 0;
  static const uint8_t kEmpty = 0;
  const bool ok = ctx &&
                  EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), nullptr) &&
                  EVP_MAC_update(ctx, data.data(), data.size()) &&
                  EVP_MAC_final(ctx, out.data(), &n, out.size()) && n == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("tls: HMAC failed");
  return out;
}

crypto::Bytes hkdfExtract(bool sha384, std::span<const uint8_t> salt,
                          std::span<const uint8_t> ikm) {
  crypto::Bytes zeros(hashLen(sha384), 0);
  return hmac(sha384, salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
}

crypto::Bytes hkdfExpand(bool sha384, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                         std::size_t length) {
  crypto::Bytes out, block, input;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = hmac(sha384, prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

crypto::Bytes expandLabel(bool sha384, std::span<const uint8_t> secret, std::string_view label,
                          std::span<const uint8_t> context, std::size_t length) {
  // struct { uint16 length; opaque label<7..255> = "tls13 " + label; opaque context<0..255>; }
  crypto::Bytes info{uint8_t(length >> 8), uint8_t(length), uint8_t(6 + label.size())};
  for (char c : std::string_view("tls13 ")) info.push_back(uint8_t(c));
  for (char c : label) info.push_back(uint8_t(c));
  info.push_back(uint8_t(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdfExpand(sha384, secret, info, length);
}

void Transcript::add(std::span<const uint8_t> message) {
  messages_.insert(messages_.end(), message.begin(), message.end());
}

void Transcript::choose(bool sha384) { sha384_ = sha384; }

void Transcript::replaceWithMessageHash() {
  crypto::Bytes h = hashOf(sha384_, messages_);
  messages_ = {254, 0, 0, uint8_t(h.size())};
  messages_.insert(messages_.end(), h.begin(), h.end());
}

crypto::Bytes Transcript::hash() const { return hashOf(sha384_, messages_); }

Secrets handshakeSecrets(bool sha384, std::span<const uint8_t> shared,
                         std::span<const uint8_t> helloHash) {
  const std::size_t n = hashLen(sha384);
  crypto::Bytes zeros(n, 0);
  crypto::Bytes emptyHash = hashOf(sha384, {});
  crypto::Bytes early = hkdfExtract(sha384, zeros, zeros);
  Secrets s;
  s.handshake = hkdfExtract(sha384, expandLabel(sha384, early, "derived", emptyHash, n), shared);
  s.clientHandshake = expandLabel(sha384, s.handshake, "c hs traffic", helloHash, n);
  s.serverHandshake = expandLabel(sha384, s.handshake, "s hs traffic", helloHash, n);
  s.master = hkdfExtract(sha384, expandLabel(sha384, s.handshake, "derived", emptyHash, n), zeros);
  return s;
}

void applicationSecrets(bool sha384, Secrets& s, std::span<const uint8_t> serverFinishedHash) {
  const std::size_t n = hashLen(sha384);
  s.clientApplication = expandLabel(sha384, s.master, "c ap traffic", serverFinishedHash, n);
  s.serverApplication = expandLabel(sha384, s.master, "s ap traffic", serverFinishedHash, n);
}

TrafficKeys trafficKeys(const SuiteInfo& suite, std::span<const uint8_t> secret) {
  return {expandLabel(suite.sha384, secret, "key", {}, suite.keyLen),
          expandLabel(suite.sha384, secret, "iv", {}, 12)};
}

crypto::Bytes nextTrafficSecret(bool sha384, std::span<const uint8_t> secret) {
  return expandLabel(sha384, secret, "traffic upd", {}, hashLen(sha384));
}

crypto::Bytes finishedValue(bool sha384, std::span<const uint8_t> baseSecret,
                            std::span<const uint8_t> transcriptHash) {
  crypto::Bytes key = expandLabel(sha384, baseSecret, "finished", {}, hashLen(sha384));
  return hmac(sha384, key, transcriptHash);
}

}  // namespace engine::transport::tls13
