// The WireGuard protocol machine for one peer: handshakes in both roles, the current, previous
// and next session keys, transport encryption with counters and the replay window, cookie
// replies, and the timers (handshake retry and give-up, rekey after time and messages, passive
// and persistent keep-alives, key expiry). It does no I/O and reads no clock: callers hand in
// the time and send what it returns, so tests drive it with a manual clock. Not thread-safe:
// the owner serialises calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/crypto/aead.h"
#include "engine/crypto/bytes.h"
#include "engine/protocol/wireguard/handshake.h"
#include "engine/protocol/wireguard/replay_window.h"

namespace engine::protocol::wireguard {

struct PeerConfig {
  Key localPrivate{};
  Key remotePublic{};
  Key presharedKey{};                 // zeros without one
  std::array<uint8_t, 3> reserved{};  // bytes 1..3 of every header sent
  std::chrono::seconds persistentKeepalive{0};
};

// The protocol's timing constants.
namespace timing {
using namespace std::chrono_literals;
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieLifetime = 120s;
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
}  // namespace timing

class Peer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  // What one call asks of the owner: datagrams to send to the peer and decrypted IP packets
  // to hand to the stack.
  struct Output {
    std::vector<crypto::Bytes> datagrams;
    std::vector<crypto::Bytes> packets;
  };

  explicit Peer(PeerConfig config);
  ~Peer();

  // Encrypts an IP packet for the peer, or queues it and starts a handshake when no session is
  // usable. An empty packet is a keep-alive.
  void send(std::span<const uint8_t> packet, TimePoint now, WallTime wall, Output& out);
  // Handles one datagram from the peer.
  void receive(std::span<const uint8_t> datagram, TimePoint now, WallTime wall, Output& out);
  // Runs the timers; call at least every few hundred milliseconds.
  void tick(TimePoint now, WallTime wall, Output& out);

  // A session is usable for sending.
  bool established(TimePoint now) const;
  // Handshake attempts ran for the whole attempt time without an answer; cleared by the next
  // completed handshake.
  bool handshakeGaveUp() const { return gaveUp_; }
  uint64_t handshakesCompleted() const { return handshakes_; }
  const PeerConfig& config() const { return config_; }

 private:
  struct Keypair;
  void startHandshake(TimePoint now, WallTime wall, Output& out);
  void sendInitiation(TimePoint now, WallTime wall, Output& out);
  void encrypt(Keypair& kp, std::span<const uint8_t> packet, TimePoint now, Output& out);
  void flushQueue(TimePoint now, Output& out);
  void onInitiation(std::span<const uint8_t> d, TimePoint now, Output& out);
  void onResponse(std::span<const uint8_t> d, TimePoint now, WallTime wall, Output& out);
  void onCookieReply(std::span<const uint8_t> d, TimePoint now);
  void onTransport(std::span<const uint8_t> d, uint32_t receiver, uint64_t counter, TimePoint now,
                   WallTime wall, Output& out);
  void install(const SessionKeys& keys, TimePoint now);
  bool usable(const Keypair* kp, TimePoint now) const;
  std::optional<Mac> cookie(TimePoint now) const;

  PeerConfig config_;
  Key localPublic_;
  std::unique_ptr<Keypair> current_, previous_, next_;
  std::unique_ptr<Handshake> pending_;  // the initiation in flight
  uint32_t pendingIndex_ = 0;
  std::optional<TimePoint> attemptStart_, lastInitiation_;
  std::optional<Tai64n> lastPeerTimestamp_;
  std::optional<Mac> cookie_;
  TimePoint cookieAt_{};
  std::deque<crypto::Bytes> queue_;
  std::optional<TimePoint> lastSent_, lastReceived_, lastDataSent_, lastDataReceived_;
  bool gaveUp_ = false;
  bool owesKeepalive_ = false;  // data came in and nothing went out since
  uint64_t handshakes_ = 0;
};

}  // namespace engine::protocol::wireguard
