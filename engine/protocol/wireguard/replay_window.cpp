/*
 * Tracks seen counters in a ring of bitmap words, moving the window forward only when a counter
 * exceeds the highest so far.
 */
#include "engine/protocol/wireguard/replay_window.h"

#include <algorithm>

namespace engine::protocol::wireguard {

bool ReplayWindow::accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  const uint64_t index = counter >> 6;
  if (counter > last_) {
    const uint64_t current = last_ >> 6;
    // Capping at kWords bounds a huge jump to one pass over the ring.
    const uint64_t advance = std::min<uint64_t>(index - current, kWords);
    for (uint64_t i = 1; i <= advance; ++i) bits_[(current + i) % kWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t& word = bits_[index % kWords];
  const uint64_t bit = uint64_t(1) << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace engine::protocol::wireguard
