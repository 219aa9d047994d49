#include "engine/protocol/wireguard/handshake.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "engine/protocol/wireguard/messages.h"

namespace engine::protocol::wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The chaining key and hash every handshake with `responderStatic` starts from.
std::pair<Key, Key> initialState(const Key& responderStatic) {
  Key chain = hash({bytesOf(kConstruction)});
  Key h = hash({chain, bytesOf(kIdentifier)});
  h = hash({h, responderStatic});
  return {chain, h};
}

Key labelKey(std::string_view label, const Key& key) { return hash({bytesOf(label), key}); }

bool equalTime(const uint8_t* a, const uint8_t* b, std::size_t n) {
  return sodium_memcmp(a, b, n) == 0;
}

}  // namespace

void writeMacs(std::span<uint8_t> message, const Key& receiverStatic,
               const std::optional<Mac>& cookie) {
  const std::size_t mac1At = message.size() - 32, mac2At = message.size() - 16;
  Mac m1 = mac(labelKey(kLabelMac1, receiverStatic), message.first(mac1At));
  std::memcpy(message.data() + mac1At, m1.data(), 16);
  Mac m2{};
  if (cookie) m2 = mac(*cookie, message.first(mac2At));
  std::memcpy(message.data() + mac2At, m2.data(), 16);
}

bool checkMac1(std::span<const uint8_t> message, const Key& receiverStatic) {
  if (message.size() < 32) return false;
  const std::size_t mac1At = message.size() - 32;
  Mac m1 = mac(labelKey(kLabelMac1, receiverStatic), message.first(mac1At));
  return equalTime(m1.data(), message.data() + mac1At, 16);
}

Handshake::Handshake(const Key& localPrivate, const Key& remoteStatic, const Key& psk)
    : localPrivate_(localPrivate),
      localPublic_(publicKeyOf(localPrivate)),
      remoteStatic_(remoteStatic),
      psk_(psk) {}

crypto::Bytes Handshake::createInitiation(uint32_t localIndex, const Key& ephemeralPrivate,
                                          const Tai64n& timestamp, const std::optional<Mac>& cookie,
                                          std::array<uint8_t, 3> reserved) {
  auto [chain, h] = initialState(remoteStatic_);
  crypto::Bytes msg(kInitiationSize, 0);
  msg[0] = uint8_t(MessageType::kInitiation);
  std::memcpy(msg.data() + 1, reserved.data(), 3);
  writeLe32(msg.data() + initiation::kSender, localIndex);

  Key ephemeralPublic = publicKeyOf(ephemeralPrivate);
  chain = kdf1(chain, ephemeralPublic);
  std::memcpy(msg.data() + initiation::kEphemeral, ephemeralPublic.data(), 32);
  h = hash({h, ephemeralPublic});

  auto es = dh(ephemeralPrivate, remoteStatic_);
  if (!es) throw std::invalid_argument("wireguard: the peer's public key is not usable");
  auto [c1, k1] = kdf2(chain, *es);
  chain = c1;
  auto sealedStatic = aeadSeal(k1, 0, localPublic_, h);
  std::memcpy(msg.data() + initiation::kStatic, sealedStatic.data(), sealedStatic.size());
  h = hash({h, sealedStatic});

  auto ss = dh(localPrivate_, remoteStatic_);
  if (!ss) throw std::invalid_argument("wireguard: the peer's public key is not usable");
  auto [c2, k2] = kdf2(chain, *ss);
  chain = c2;
  auto sealedTime = aeadSeal(k2, 0, timestamp, h);
  std::memcpy(msg.data() + initiation::kTimestamp, sealedTime.data(), sealedTime.size());
  h = hash({h, sealedTime});

  writeMacs(msg, remoteStatic_, cookie);
  std::memcpy(lastMac1_.data(), msg.data() + initiation::kMac1, 16);
  chain_ = chain;
  hash_ = h;
  ephemeralPrivate_ = ephemeralPrivate;
  localIndex_ = localIndex;
  initiationSent_ = true;
  return msg;
}

std::optional<SessionKeys> Handshake::consumeResponse(std::span<const uint8_t> msg) {
  if (!initiationSent_ || msg.size() != kResponseSize || msg[0] != uint8_t(MessageType::kResponse))
    return std::nullopt;
  if (readLe32(msg.data() + response::kReceiver) != localIndex_) return std::nullopt;
  if (!checkMac1(msg, localPublic_)) return std::nullopt;
  Key chain = chain_, h = hash_;
  Key remoteEphemeral;
  std::memcpy(remoteEphemeral.data(), msg.data() + response::kEphemeral, 32);
  chain = kdf1(chain, remoteEphemeral);
  h = hash({h, remoteEphemeral});
  auto ee = dh(ephemeralPrivate_, remoteEphemeral);
  auto se = dh(localPrivate_, remoteEphemeral);
  if (!ee || !se) return std::nullopt;
  chain = kdf1(chain, *ee);
  chain = kdf1(chain, *se);
  auto [c, tau, k] = kdf3(chain, psk_);
  chain = c;
  h = hash({h, tau});
  auto empty = msg.subspan(response::kEmpty, kTagSize);
  if (!aeadOpen(k, 0, empty, h)) return std::nullopt;
  h = hash({h, empty});
  auto [send, receive] = kdf2(chain, {});
  SessionKeys keys{send, receive, localIndex_, readLe32(msg.data() + response::kSender), true};
  initiationSent_ = false;  // a response is consumed once
  sodium_memzero(ephemeralPrivate_.data(), 32);
  return keys;
}

std::optional<InitiationInfo> Handshake::consumeInitiation(std::span<const uint8_t> msg) {
  if (msg.size() != kInitiationSize || msg[0] != uint8_t(MessageType::kInitiation))
    return std::nullopt;
  if (!checkMac1(msg, localPublic_)) return std::nullopt;
  auto [chain, h] = initialState(localPublic_);
  Key ephemeral;
  std::memcpy(ephemeral.data(), msg.data() + initiation::kEphemeral, 32);
  chain = kdf1(chain, ephemeral);
  h = hash({h, ephemeral});
  auto es = dh(localPrivate_, ephemeral);
  if (!es) return std::nullopt;
  auto [c1, k1] = kdf2(chain, *es);
  chain = c1;
  auto sealedStatic = msg.subspan(initiation::kStatic, 32 + kTagSize);
  auto initiatorStatic = aeadOpen(k1, 0, sealedStatic, h);
  if (!initiatorStatic) return std::nullopt;
  h = hash({h, sealedStatic});
  Key peer;
  std::memcpy(peer.data(), initiatorStatic->data(), 32);
  if (!equalTime(peer.data(), remoteStatic_.data(), 32)) return std::nullopt;
  auto ss = dh(localPrivate_, peer);
  if (!ss) return std::nullopt;
  auto [c2, k2] = kdf2(chain, *ss);
  chain = c2;
  auto sealedTime = msg.subspan(initiation::kTimestamp, 12 + kTagSize);
  auto time = aeadOpen(k2, 0, sealedTime, h);
  if (!time) return std::nullopt;
  h = hash({h, sealedTime});
  InitiationInfo info{peer, {}, readLe32(msg.data() + initiation::kSender)};
  std::memcpy(info.timestamp.data(), time->data(), 12);
  chain_ = chain;
  hash_ = h;
  remoteEphemeral_ = ephemeral;
  remoteIndex_ = info.senderIndex;
  initiationSeen_ = true;
  return info;
}

std::pair<crypto::Bytes, SessionKeys> Handshake::createResponse(uint32_t localIndex,
                                                                const Key& ephemeralPrivate,
                                                                const std::optional<Mac>& cookie,
                                                                std::array<uint8_t, 3> reserved) {
  if (!initiationSeen_) throw std::logic_error("wireguard: no initiation to answer");
  Key chain = chain_, h = hash_;
  crypto::Bytes msg(kResponseSize, 0);
  msg[0] = uint8_t(MessageType::kResponse);
  std::memcpy(msg.data() + 1, reserved.data(), 3);
  writeLe32(msg.data() + response::kSender, localIndex);
  writeLe32(msg.data() + response::kReceiver, remoteIndex_);
  Key ephemeralPublic = publicKeyOf(ephemeralPrivate);
  chain = kdf1(chain, ephemeralPublic);
  std::memcpy(msg.data() + response::kEphemeral, ephemeralPublic.data(), 32);
  h = hash({h, ephemeralPublic});
  auto ee = dh(ephemeralPrivate, remoteEphemeral_);
  auto se = dh(ephemeralPrivate, remoteStatic_);
  if (!ee || !se) throw std::invalid_argument("wireguard: the peer's keys are not usable");
  chain = kdf1(chain, *ee);
  chain = kdf1(chain, *se);
  auto [c, tau, k] = kdf3(chain, psk_);
  chain = c;
  h = hash({h, tau});
  auto empty = aeadSeal(k, 0, {}, h);
  std::memcpy(msg.data() + response::kEmpty, empty.data(), empty.size());
  h = hash({h, empty});
  writeMacs(msg, remoteStatic_, cookie);
  std::memcpy(lastMac1_.data(), msg.data() + response::kMac1, 16);
  auto [receive, send] = kdf2(chain, {});
  initiationSeen_ = false;
  return {msg, SessionKeys{send, receive, localIndex, remoteIndex_, false}};
}

crypto::Bytes createCookieReply(uint32_t receiverIndex, const Key& responderStatic,
                                const Mac& cookie, const Mac& answeredMac1,
                                std::span<const uint8_t, 24> nonce) {
  crypto::Bytes msg(kCookieReplySize, 0);
  msg[0] = uint8_t(MessageType::kCookieReply);
  writeLe32(msg.data() + cookie_reply::kReceiver, receiverIndex);
  std::memcpy(msg.data() + cookie_reply::kNonce, nonce.data(), 24);
  auto sealed = xaeadSeal(labelKey(kLabelCookie, responderStatic), nonce, cookie, answeredMac1);
  std::memcpy(msg.data() + cookie_reply::kCookie, sealed.data(), sealed.size());
  return msg;
}

std::optional<Mac> openCookieReply(std::span<const uint8_t> msg, const Key& responderStatic,
                                   const Mac& answeredMac1) {
  if (msg.size() != kCookieReplySize || msg[0] != uint8_t(MessageType::kCookieReply))
    return std::nullopt;
  auto opened =
      xaeadOpen(labelKey(kLabelCookie, responderStatic), msg.subspan(cookie_reply::kNonce, 24),
                msg.subspan(cookie_reply::kCookie, 16 + kTagSize), answeredMac1);
  if (!opened) return std::nullopt;
  Mac cookie;
  std::memcpy(cookie.data(), opened->data(), 16);
  return cookie;
}

}  // namespace engine::protocol::wireguard
