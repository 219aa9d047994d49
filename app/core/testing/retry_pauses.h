// Driving an HTTP client's pauses before its retries on a virtual clock (header-only): the test
// runs the main loop until its condition holds and, whenever the clock's next timer is due within
// the longest pause, moves the clock to that timer instead of waiting for real time. The clients'
// time-outs are longer than that pause, so a request in flight is not cut short by it.
#pragma once

#include <chrono>
#include <functional>

#include "toolkit/async/future.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::core::testing {

// The longest pause of the app's HTTP client before a retry.
inline constexpr tk::Duration kLongestRetryPause = std::chrono::seconds(3);

// Runs the main loop until `done` holds, moving `clock` through every pause on the way; false
// when `done` does not hold within `guard` of real time.
inline bool runUntilPastRetries(tk::VirtualClock& clock, const std::function<bool()>& done,
                                std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  auto pauseDue = [&clock](tk::Duration* in) {
    return clock.nextDue(in) && *in <= kLongestRetryPause;
  };
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return done();
    tk::Duration in{};
    if (!tk::runUntil([&] { return done() || pauseDue(&in); }, left)) return false;
    if (done()) return true;
    clock.advance(in);
  }
}

// Waits for `f` the same way; false when it is not ready within `guard`.
template <class T>
bool settlePastRetries(tk::VirtualClock& clock, const tk::Future<T>& f,
                       std::chrono::milliseconds guard = std::chrono::seconds(30)) {
  const std::function<bool()> ready = [&f] { return f.isReady(); };
  return runUntilPastRetries(clock, ready, guard);
}

}  // namespace app::core::testing
