#include "engine/transport/tls13/ech_offer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>

#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {

namespace {

using crypto::Bytes;

constexpr uint8_t kOuterHello = 0;
constexpr uint8_t kInnerHello = 1;

// The HPKE info of the offer: "tls ech", a zero byte, and the configuration as it was sent.
Bytes hpkeInfo(const EchConfig& config) {
  constexpr std::string_view kLabel = "tls ech";
  Bytes info(kLabel.begin(), kLabel.end());
  info.push_back(0);
  putBytes(info, config.raw);
  return info;
}

// The 8-byte confirmation of RFC 9849 section 7.2.
Bytes confirmation(bool sha384, std::span<const uint8_t> innerRandom, std::string_view label,
                   std::span<const uint8_t> transcriptHash) {
  const Bytes secret = hkdfExtract(sha384, {}, innerRandom);
  return expandLabel(sha384, secret, label, transcriptHash, 8);
}

bool equal8(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == 8 && b.size() == 8 && CRYPTO_memcmp(a.data(), b.data(), 8) == 0;
}

}  // namespace

EchOffer::EchOffer(const EchChoice& choice)
    : choice_(choice),
      sender_(crypto::hpke::setupBaseSender(choice.suite, choice.config.publicKey,
                                            hpkeInfo(choice.config))) {}

HelloSpec EchOffer::innerSpec(const HelloSpec& spec) {
  HelloSpec inner = spec;
  std::erase_if(inner.versions, [](uint16_t v) { return v != 0x0304 && v != kGrease; });
  std::erase(inner.extensions, uint16_t(kPadding));
  return inner;
}

Bytes EchOffer::extensionBody(std::span<const uint8_t> enc, std::size_t payloadLen) const {
  Bytes body;
  putU8(body, kOuterHello);
  putU16(body, choice_.suite.kdf);
  putU16(body, choice_.suite.aead);
  putU8(body, choice_.config.configId);
  putU16(body, uint16_t(enc.size()));
  putBytes(body, enc);
  putU16(body, uint16_t(payloadLen));
  body.resize(body.size() + payloadLen, 0);
  return body;
}

EchOffer::Hellos EchOffer::build(const HelloSpec& innerSpec, HelloInputs inner,
                                 const HelloSpec& outerSpec, HelloInputs outer, bool retry) {
  inner.echExtension = {kInnerHello};
  Hellos out;
  out.inner = buildClientHello(innerSpec, inner);
  const Bytes encoded =
      encodeInnerHello(out.inner, inner.serverName.size(), choice_.config.maximumNameLength);
  const std::size_t payloadLen = encoded.size() + crypto::Aead::kTagLen;
  // The outer hello with a zero payload is the associated data the payload is sealed under.
  outer.echExtension = extensionBody(retry ? std::span<const uint8_t>() : sender_.enc, payloadLen);
  if (outer.echExtension.size() > 0xffff)
    throw std::invalid_argument("tls ech: inner hello too long");
  out.outer = buildClientHello(outerSpec, outer);
  const std::span<const uint8_t> aad = std::span(out.outer.message).subspan(4);
  const Bytes sealed = sender_.context.seal(aad, encoded);
  const std::size_t payloadAt = out.outer.echOffset + outer.echExtension.size() - payloadLen;
  std::copy(sealed.begin(), sealed.end(), out.outer.message.begin() + std::ptrdiff_t(payloadAt));
  return out;
}

bool EchOffer::serverHelloConfirms(bool sha384, const Transcript& innerTranscript,
                                   std::span<const uint8_t> innerRandom,
                                   std::span<const uint8_t> serverHello) {
  // The random is at 6 (header, legacy_version); its last 8 bytes at 30.
  constexpr std::size_t kAt = 30;
  if (serverHello.size() < kAt + 8) return false;
  Bytes zeroed(serverHello.begin(), serverHello.end());
  std::fill_n(zeroed.begin() + kAt, 8, 0);
  Transcript t = innerTranscript;
  t.choose(sha384);
  t.add(zeroed);
  return equal8(confirmation(sha384, innerRandom, "ech accept confirmation", t.hash()),
                serverHello.subspan(kAt, 8));
}

bool EchOffer::retryRequestConfirms(bool sha384, const Transcript& innerTranscript,
                                    std::span<const uint8_t> innerRandom,
                                    std::span<const uint8_t> retryRequest,
                                    std::size_t confirmationAt) {
  const std::size_t at = 4 + confirmationAt;
  if (confirmationAt == 0 || retryRequest.size() < at + 8) return false;
  Bytes zeroed(retryRequest.begin(), retryRequest.end());
  std::fill_n(zeroed.begin() + std::ptrdiff_t(at), 8, 0);
  Transcript t = innerTranscript;
  t.choose(sha384);
  t.replaceWithMessageHash();
  t.add(zeroed);
  return equal8(confirmation(sha384, innerRandom, "hrr ech accept confirmation", t.hash()),
                retryRequest.subspan(at, 8));
}

Bytes encodeInnerHello(const BuiltHello& inner, std::size_t serverNameLen,
                       uint8_t maximumNameLength) {
  const auto& m = inner.message;
  const std::size_t idLenAt = inner.sessionIdOffset - 1;
  Bytes out(m.begin() + 4, m.begin() + std::ptrdiff_t(idLenAt));
  out.push_back(0);  // legacy_session_id: the server copies the outer hello's
  out.insert(out.end(), m.begin() + std::ptrdiff_t(inner.sessionIdOffset + m[idLenAt]), m.end());
  std::size_t padding =
      serverNameLen > 0
          ? (maximumNameLength > serverNameLen ? maximumNameLength - serverNameLen : 0)
          : std::size_t(maximumNameLength) + 9;
  padding += 31 - ((out.size() + padding - 1) % 32);
  out.resize(out.size() + padding, 0);
  return out;
}

}  // namespace engine::transport::tls13
