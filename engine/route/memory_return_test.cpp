// The return of ended connections' memory on a manual clock: one round a while after a wave of
// ends (however many), the pool's entries that were given back during the wave going in the round
// after, and no rounds once nothing is left to give back.
#include "engine/route/memory_return.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/testing/manual_clock.h"

namespace engine::route {
namespace {

using namespace std::chrono_literals;

TEST(MemoryReturn, TrimsThePoolAndTheHeapAfterAWaveOfEnds) {
  boost::asio::io_context io;
  testing::ManualClock clock;
  auto pool = BufferPool::create(16 * 1024);
  int releases = 0;
  auto memory = MemoryReturn::create({&clock, pool, [&] { ++releases; }, 2s});

  // A wave: three connections take buffers, give them back and end.
  { auto a = pool->take(), b = pool->take(), c = pool->take(); }
  for (int i = 0; i < 3; ++i) memory->connectionEnded(io.get_executor());
  EXPECT_EQ(clock.pending(), 1u) << "one round for a whole wave";
  clock.advance(1999ms);
  io.poll();
  EXPECT_EQ(releases, 0) << "nothing before the round is due";

  clock.advance(1ms);
  io.restart();
  io.poll();
  EXPECT_EQ(releases, 1) << "the heap goes back a round after the wave";
  EXPECT_EQ(pool->idle(), 3u) << "buffers given back during the wave are not idle for a round yet";
  ASSERT_EQ(clock.pending(), 1u) << "another round follows while the pool holds idle buffers";

  clock.advance(2s);
  io.restart();
  io.poll();
  EXPECT_EQ(pool->idle(), 0u) << "buffers nobody took for a whole round go";
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(clock.pending(), 0u) << "no more rounds with nothing left to give back";

  // A later end starts a round again.
  memory->connectionEnded(io.get_executor());
  EXPECT_EQ(clock.pending(), 1u);
}

// Once stopped (its owner closing) no round runs and no later end starts one, so nothing is left
// pending on the executors the owner is about to take away.
TEST(MemoryReturn, NoRoundRunsOnceStopped) {
  boost::asio::io_context io;
  testing::ManualClock clock;
  int releases = 0;
  auto memory =
      MemoryReturn::create({&clock, BufferPool::create(16 * 1024), [&] { ++releases; }, 2s});
  memory->connectionEnded(io.get_executor());
  memory->stop();
  EXPECT_EQ(clock.pending(), 0u);
  memory->connectionEnded(io.get_executor());
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(5s);
  io.poll();
  EXPECT_EQ(releases, 0);
}

}  // namespace
}  // namespace engine::route
