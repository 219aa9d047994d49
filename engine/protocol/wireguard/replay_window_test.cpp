/*
 * Checks the replay window's edges with an ordered table of counters and a reversed burst.
 */
#include "engine/protocol/wireguard/replay_window.h"

#include <gtest/gtest.h>

namespace engine::protocol::wireguard {
namespace {

TEST(WireGuardReplayWindow, AcceptsEachCounterOnceInsideTheWindow) {
  // W is 31 * 64 = 1984. After W + 9 = 1993, counter 9 lies exactly 1984 behind and fails only as
  // a duplicate, while 8 is too old.
  constexpr uint64_t W = ReplayWindow::kWindow;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // Runs in order on one window.
  const Step steps[] = {
      {0, true},
      {0, false},
      {1, true},
      {1, false},
      {9, true},
      {5, true},
      {5, false},
      {W + 9, true},
      {9, false},
      {8, false},
      {W + 10, true},
      {10, true},
      {9, false},
      {3 * W, true},
      {2 * W, true},
      {2 * W - 1, false},
      {3 * W + 64, true},
      {3 * W + 63, true},
      {3 * W, false},
      {ReplayWindow::kRejectAfterMessages, false},
      {ReplayWindow::kRejectAfterMessages - 1, true},
      {3 * W + 65, false},
  };
  ReplayWindow w;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(w.accept(steps[i].counter), steps[i].accepted)
        << "step " << i << " counter " << steps[i].counter;
  }
}

TEST(WireGuardReplayWindow, OutOfOrderBurstIsTakenInFull) {
  ReplayWindow w;
  // Counts from 999 down to 0; the first call sets the highest, and 0 is still within 1984 of it.
  for (uint64_t c = 1000; c-- > 0;) EXPECT_TRUE(w.accept(c)) << c;
  for (uint64_t c = 0; c < 1000; ++c) EXPECT_FALSE(w.accept(c)) << c;
}

}  // namespace
}  // namespace engine::protocol::wireguard
