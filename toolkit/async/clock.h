// The time source (base::Clock) and timer scheduler that every timer, delay and time-out of the
// toolkit uses. `Clock::system()` is backed by the GLib main loop; tests pass a `VirtualClock`
// instead, so nothing waits for real time. Timer callbacks always run on the main loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace tk {

using Duration = std::chrono::milliseconds;

class Clock : public base::Clock {
 public:
  using TimerId = std::uint64_t;  // 0 is never a valid id

  Clock() = default;
  // A copy is another clock with a lifetime of its own.
  Clock(const Clock&) : base::Clock() {}
  Clock& operator=(const Clock&) { return *this; }
  // Runs `fn` once on the main loop after `after` has passed (a negative delay counts as 0).
  // Thread-safe.
  virtual TimerId schedule(Duration after, std::function<void()> fn) = 0;
  // Cancels a timer that has not fired yet; unknown or fired ids are ignored. Thread-safe.
  virtual void cancel(TimerId id) = 0;

  // The real clock on the GLib main loop, alive for the whole process.
  static Clock& system();

  // Expires when this clock is destroyed. Work that may outlive the clock's owner (a future that
  // completes after the client or test that made it is gone) checks it before it cancels a timer.
  std::weak_ptr<const void> lifetime() const { return alive_; }

 private:
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

// A single-shot timer that is cancelled when the handle is destroyed or restarted.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  void start(Clock& clock, Duration after, std::function<void()> fn);
  void cancel();
  bool active() const;

 private:
  struct State {
    Clock* clock = nullptr;
    std::weak_ptr<const void> clockLifetime;
    Clock::TimerId id = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tk
