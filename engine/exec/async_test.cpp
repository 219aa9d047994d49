// The deadline on a manual clock (fires once, at its time, never after a cancel) and on the
// system clock with several threads (cancel() waits for an expiry running elsewhere).
#include "engine/exec/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/testing/manual_clock.h"

namespace engine::adapter {
namespace {

// Busy work of `n` steps the compiler cannot drop, to vary where a cancel lands.
void spin(int n) {
  for (int k = 0; k < n; ++k) asm volatile("" ::: "memory");
}

namespace asio = boost::asio;
using namespace std::chrono_literals;

void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(Deadline, FiresOnceWhenItsClockPassesTheTimeout) {
  testing::ManualClock clock;
  asio::io_context io;
  int fired = 0;
  Deadline d(
      io.get_executor(), 5000ms, [&] { ++fired; }, clock);
  clock.advance(4999ms);
  drain(io);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(d.expired());
  clock.advance(1ms);
  drain(io);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(d.expired());
  clock.advance(1h);
  drain(io);
  EXPECT_EQ(fired, 1);
}

TEST(Deadline, CancelledOrDestroyedNeverFires) {
  testing::ManualClock clock;
  asio::io_context io;
  int fired = 0;
  Deadline cancelled(
      io.get_executor(), 10ms, [&] { ++fired; }, clock);
  {
    Deadline dropped(
        io.get_executor(), 10ms, [&] { ++fired; }, clock);
  }
  cancelled.cancel();
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(1s);
  drain(io);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(cancelled.expired());

  // Cancelled after the expiry was queued but before it ran: still nothing.
  Deadline late(
      io.get_executor(), 10ms, [&] { ++fired; }, clock);
  clock.advance(10ms);
  late.cancel();
  drain(io);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(late.expired());
}

TEST(Deadline, CancelOnAnotherThreadWaitsForARunningExpiry) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  constexpr int kRounds = 2000;
  std::vector<std::atomic<int>> calls(kRounds);
  std::vector<int> atCancel(kRounds);
  std::atomic<int> inside{0};
  int seenInside = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Expires at once, so its expiry races with the cancel below.
    Deadline d(io.get_executor(), 0ms, [&, i] {
      inside = 1;
      spin(100);
      ++calls[i];
      inside = 0;
    });
    spin(i % 64);
    d.cancel();
    if (inside.load()) ++seenInside;
    atCancel[i] = calls[i].load();
  }
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(seenInside, 0) << "an expiry ran on after cancel() returned";
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_LE(calls[i].load(), 1);
    EXPECT_EQ(calls[i].load(), atCancel[i]) << "round " << i << " fired after its cancel";
  }
}

}  // namespace
}  // namespace engine::adapter
