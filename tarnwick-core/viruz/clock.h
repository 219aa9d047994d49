// The clock the core's timers run on: the time (base::Clock) and sleeps. Background tasks sleep
// through it, so tests drive them with a virtual clock instead of real time. Cancel() wakes every
// sleeper for good (used when a core object is torn down in tests; the process-wide core never
// cancels).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace tarnwick::viruz {

class Clock : public base::Clock {
 public:
  // Waits `d`; returns false (at once) when the clock has been cancelled.
  virtual bool SleepFor(std::chrono::nanoseconds d) = 0;
  virtual void Cancel() = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return cancelled_; });
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace tarnwick::viruz
