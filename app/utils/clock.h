// Time sources of the app's timers, as interfaces so tests drive time by hand: a monotonic clock
// and a scheduler of one-shot timers on the user-interface thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace app::utils {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

// std::chrono::steady_clock.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  static SteadyClock& instance();
};

// One-shot timers whose callbacks run on the thread that owns the scheduler.
class TimerScheduler {
 public:
  using TimerId = std::uint64_t;
  virtual ~TimerScheduler() = default;
  // Runs `callback` once after `delay`, unless cancelled first.
  virtual TimerId start(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
  // Cancels a timer that has not fired; does nothing for a fired or unknown one.
  virtual void cancel(TimerId id) = 0;
};

// Timers on the default GLib main context (the GTK main loop).
class GlibTimerScheduler final : public TimerScheduler {
 public:
  ~GlibTimerScheduler() override;
  TimerId start(std::chrono::milliseconds delay, std::function<void()> callback) override;
  void cancel(TimerId id) override;

 private:
  static int fire(void* data);
  std::map<TimerId, std::function<void()>> pending_;
};

}  // namespace app::utils
