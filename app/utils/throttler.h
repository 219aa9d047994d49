// Rate limiters of user actions, on the user-interface thread.
//
// `Throttler` runs an action at once unless the last run was at most 2 s ago (by a monotonic
// clock). `CallbackDebouncer` runs only the last action of a burst, 200 ms after it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "app/utils/clock.h"

namespace app::utils {

class Throttler {
 public:
  static constexpr std::chrono::microseconds kInterval{2'000'000};

  explicit Throttler(const Clock& clock = SteadyClock::instance()) : clock_(clock) {}

  // Does nothing when a run is recorded and at most 2 s have passed since; otherwise runs
  // `action`, then records the time. An exception of `action` reaches the caller and records no
  // run.
  void call(const std::function<void()>& action);

 private:
  const Clock& clock_;
  std::optional<Clock::time_point> lastRun_;
};

class CallbackDebouncer {
 public:
  static constexpr std::chrono::milliseconds kDelay{200};

  // The scheduler must outlive the debouncer.
  explicit CallbackDebouncer(TimerScheduler& scheduler) : scheduler_(scheduler) {}
  ~CallbackDebouncer();
  CallbackDebouncer(const CallbackDebouncer&) = delete;
  CallbackDebouncer& operator=(const CallbackDebouncer&) = delete;

  // Cancels the pending action, if any, and runs `action` after 200 ms.
  void call(std::function<void()> action);

 private:
  TimerScheduler& scheduler_;
  std::optional<TimerScheduler::TimerId> pending_;
};

}  // namespace app::utils
