// Rate limiters of user actions, on the user-interface thread.
//
// `Throttler` runs an action at once unless the last run was at most 2 s ago (by the clock's
// monotonic time). `CallbackDebouncer` runs only the last action of a burst, 200 ms after it, on
// the clock's main loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "toolkit/async/clock.h"

namespace app::utils {

class Throttler {
 public:
  static constexpr std::chrono::milliseconds kInterval{2000};

  explicit Throttler(const tk::Clock& clock = tk::Clock::system()) : clock_(clock) {}

  // Does nothing when a run is recorded and at most 2 s have passed since; otherwise runs
  // `action`, then records the time. An exception of `action` reaches the caller and records no
  // run.
  void call(const std::function<void()>& action);

 private:
  const tk::Clock& clock_;
  std::optional<tk::Clock::TimePoint> lastRun_;
};

class CallbackDebouncer {
 public:
  static constexpr std::chrono::milliseconds kDelay{200};

  // The clock must outlive the debouncer; destroying the debouncer cancels the pending action.
  explicit CallbackDebouncer(tk::Clock& clock = tk::Clock::system()) : clock_(clock) {}

  // Cancels the pending action, if any, and runs `action` after 200 ms.
  void call(std::function<void()> action);

 private:
  tk::Clock& clock_;
  tk::Timer timer_;
};

}  // namespace app::utils
