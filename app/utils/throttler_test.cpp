#include "app/utils/throttler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "toolkit/async/virtual_clock.h"

namespace app::utils {
namespace {

using namespace std::chrono_literals;

TEST(Throttler, RunsAtMostOncePerTwoSeconds) {
  tk::VirtualClock clock;
  Throttler throttler(clock);
  int runs = 0;
  auto action = [&] { ++runs; };
  throttler.call(action);
  EXPECT_EQ(runs, 1);
  clock.advance(1900ms);
  throttler.call(action);
  EXPECT_EQ(runs, 1);
  clock.advance(100ms);  // exactly 2 s: still throttled
  throttler.call(action);
  EXPECT_EQ(runs, 1);
  clock.advance(1ms);
  throttler.call(action);
  EXPECT_EQ(runs, 2);
  clock.advance(2100ms);
  throttler.call(action);
  EXPECT_EQ(runs, 3);
}

TEST(Throttler, AFailingActionIsNotRecorded) {
  tk::VirtualClock clock;
  Throttler throttler(clock);
  EXPECT_THROW(throttler.call([] { throw std::runtime_error("x"); }), std::runtime_error);
  int runs = 0;
  throttler.call([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(CallbackDebouncer, OnlyTheLastOfABurstRuns) {
  tk::VirtualClock clock;
  const auto start = clock.now();
  CallbackDebouncer debouncer(clock);
  std::vector<std::pair<int, tk::Clock::TimePoint>> runs;
  for (int i = 1; i <= 3; ++i) {
    debouncer.call([&, i] { runs.emplace_back(i, clock.now()); });
    if (i < 3) clock.advance(50ms);
  }
  clock.advance(199ms);
  EXPECT_TRUE(runs.empty());
  clock.advance(1ms);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 3);
  EXPECT_EQ(runs[0].second - start, 300ms);  // 200 ms after the third call at 100 ms
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(CallbackDebouncer, DestroyingItCancelsThePendingAction) {
  tk::VirtualClock clock;
  bool ran = false;
  {
    CallbackDebouncer debouncer(clock);
    debouncer.call([&] { ran = true; });
  }
  clock.advance(1s);
  EXPECT_FALSE(ran);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace app::utils
