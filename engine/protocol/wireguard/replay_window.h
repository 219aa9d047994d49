// The sliding window of transport counters a receiving key has seen: a counter is taken once,
// and only while it is no older than the window below the highest one seen, so a replayed or
// very late packet is dropped. A bitmap ring of 64-bit words, advanced word by word.
#pragma once

#include <array>
#include <cstdint>

namespace engine::protocol::wireguard {

class ReplayWindow {
 public:
  static constexpr std::size_t kWords = 32;
  static constexpr uint64_t kWindow = (kWords - 1) * 64;  // counters reliably kept apart
  // Counters from here on are never accepted: the key must be replaced first.
  static constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

  // True when `counter` is new and inside the window; it is then recorded as seen. Call only
  // for packets that authenticated.
  bool accept(uint64_t counter);

 private:
  std::array<uint64_t, kWords> bits_{};
  uint64_t last_ = 0;
};

}  // namespace engine::protocol::wireguard
