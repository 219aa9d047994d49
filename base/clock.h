// Where time is read: the monotonic time for elapsed time and deadlines, and the calendar time for
// time stamps. Every layer's clock is one of these: the engine's adds timers on an Asio executor,
// the toolkit's timers on the main loop, the core's sleeps of its background tasks; each layer's
// test fake moves the time only when the test says. Implementations are thread-safe unless they
// say otherwise.
#pragma once

#include <chrono>

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;
};

}  // namespace base
