// One run of the Noise_IKpsk2 handshake between two static identities, in both roles: the
// initiator writes the initiation and reads the response, the responder reads the initiation
// and writes the response. Each side ends with a pair of transport keys. Inputs that are random
// in real use (ephemeral keys, indices, time stamps) are parameters, so a run can be replayed
// exactly. Not thread-safe; one object per attempt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/crypto/bytes.h"
#include "engine/protocol/wireguard/noise.h"

namespace engine::protocol::wireguard {

// The transport keys one completed handshake gives a side.
struct SessionKeys {
  Key send, receive;
  uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
};

// What the responder learnt from a valid initiation.
struct InitiationInfo {
  Key initiatorStatic;
  Tai64n timestamp;
  uint32_t senderIndex = 0;
};

class Handshake {
 public:
  // `localPrivate` is this side's static key, `remoteStatic` the peer's public key (for the
  // responder: the public key of the peer it expects), `psk` the pre-shared key (zeros if none).
  Handshake(const Key& localPrivate, const Key& remoteStatic, const Key& psk);

  // Initiator: the 148-byte initiation, without mac2 when `cookie` is none. `reserved` fills bytes
  // 1..3 of the header.
  crypto::Bytes createInitiation(uint32_t localIndex, const Key& ephemeralPrivate,
                                 const Tai64n& timestamp, const std::optional<Mac>& cookie,
                                 std::array<uint8_t, 3> reserved = {});
  // Initiator: checks a response to the last initiation; none when it is not one (wrong index,
  // mac1, key or authentication tag).
  std::optional<SessionKeys> consumeResponse(std::span<const uint8_t> message);

  // Responder: checks an initiation addressed to this side from the expected peer; none when it
  // is not valid.
  std::optional<InitiationInfo> consumeInitiation(std::span<const uint8_t> message);
  // Responder, after consumeInitiation(): the 92-byte response and the session keys.
  std::pair<crypto::Bytes, SessionKeys> createResponse(uint32_t localIndex,
                                                       const Key& ephemeralPrivate,
                                                       const std::optional<Mac>& cookie,
                                                       std::array<uint8_t, 3> reserved = {});

  // mac1 of the last message this side sent: the cookie reply's associated data.
  const Mac& lastMac1() const { return lastMac1_; }

 private:
  Key localPrivate_, localPublic_, remoteStatic_, psk_;
  Key chain_{}, hash_{};
  Key ephemeralPrivate_{}, remoteEphemeral_{};
  uint32_t localIndex_ = 0, remoteIndex_ = 0;
  Mac lastMac1_{};
  bool initiationSent_ = false, initiationSeen_ = false;
};

// mac1 and mac2 of a handshake message: mac1 keyed by HASH("mac1----" || receiver's static
// key) over everything before it; mac2 keyed by a cookie over everything before it, or zeros.
void writeMacs(std::span<uint8_t> message, const Key& receiverStatic,
               const std::optional<Mac>& cookie);
bool checkMac1(std::span<const uint8_t> message, const Key& receiverStatic);

// Cookie replies: the cookie is sealed with HASH("cookie--" || the sender's static key) and the
// mac1 of the message it answers as associated data.
crypto::Bytes createCookieReply(uint32_t receiverIndex, const Key& responderStatic,
                                const Mac& cookie, const Mac& answeredMac1,
                                std::span<const uint8_t, 24> nonce);
std::optional<Mac> openCookieReply(std::span<const uint8_t> message, const Key& responderStatic,
                                   const Mac& answeredMac1);

}  // namespace engine::protocol::wireguard
