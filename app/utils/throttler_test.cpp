#include "app/utils/throttler.h"

#include <gtest/gtest.h>

#include <map>

namespace app::utils {
namespace {

using namespace std::chrono_literals;

class ManualClock : public Clock {
 public:
  time_point now() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  time_point now_{};
};

// Timers that fire when the test advances virtual time.
class ManualScheduler : public TimerScheduler {
 public:
  TimerId start(std::chrono::milliseconds delay, std::function<void()> callback) override {
    TimerId id = next_++;
    timers_[id] = {now_ + delay, std::move(callback)};
    return id;
  }
  void cancel(TimerId id) override { timers_.erase(id); }
  void advance(std::chrono::milliseconds d) {
    auto until = now_ + d;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first <= until &&
            (due == timers_.end() || it->second.first < due->second.first))
          due = it;
      }
      if (due == timers_.end()) break;
      now_ = due->second.first;
      auto cb = std::move(due->second.second);
      timers_.erase(due);
      cb();
    }
    now_ = until;
  }
  std::size_t pending() const { return timers_.size(); }
  std::chrono::milliseconds now() const { return now_; }

 private:
  std::chrono::milliseconds now_{0};
  TimerId next_ = 1;
  std::map<TimerId, std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
};

TEST(Throttler, RunsAtMostOncePerTwoSeconds) {
  ManualClock clock;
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
  clock.advance(1us);
  throttler.call(action);
  EXPECT_EQ(runs, 2);
  clock.advance(2100ms);
  throttler.call(action);
  EXPECT_EQ(runs, 3);
}

TEST(Throttler, AFailingActionIsNotRecorded) {
  ManualClock clock;
  Throttler throttler(clock);
  EXPECT_THROW(throttler.call([] { throw std::runtime_error("x"); }), std::runtime_error);
  int runs = 0;
  throttler.call([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(CallbackDebouncer, OnlyTheLastOfABurstRuns) {
  ManualScheduler scheduler;
  CallbackDebouncer debouncer(scheduler);
  std::vector<std::pair<int, std::chrono::milliseconds>> runs;
  for (int i = 1; i <= 3; ++i) {
    debouncer.call([&, i] { runs.emplace_back(i, scheduler.now()); });
    if (i < 3) scheduler.advance(50ms);
  }
  scheduler.advance(199ms);
  EXPECT_TRUE(runs.empty());
  scheduler.advance(1ms);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 3);
  EXPECT_EQ(runs[0].second, 300ms);  // 200 ms after the third call at 100 ms
  EXPECT_EQ(scheduler.pending(), 0u);
}

TEST(CallbackDebouncer, DestroyingItCancelsThePendingAction) {
  ManualScheduler scheduler;
  bool ran = false;
  {
    CallbackDebouncer debouncer(scheduler);
    debouncer.call([&] { ran = true; });
  }
  scheduler.advance(1s);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace app::utils
