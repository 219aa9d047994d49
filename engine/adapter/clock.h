// Where the engine's time comes from: the current time (base::Clock) and one-shot timers posted to
// an Asio executor. Everything that times out or measures a delay (handshakes, dials, URL tests,
// the DNS cache) reads this seam, so tests hand in a manual clock whose time moves only when they
// say and run without waiting.
// Implementations are thread-safe; the system clock lives for the whole process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"

namespace engine::adapter {

class Clock : public base::Clock {
 public:
  // A started timer; dropping it does not stop it, cancel() does.
  class Timer {
   public:
    virtual ~Timer() = default;
    // After this the callback is not called any more (unless it is already running).
    virtual void cancel() = 0;
  };

  // Calls `fire` on `ex` once `after` has passed on this clock, unless cancelled first.
  virtual std::unique_ptr<Timer> startTimer(boost::asio::any_io_executor ex,
                                            std::chrono::milliseconds after,
                                            std::function<void()> fire) const = 0;
};

// The steady and wall clocks of the system, with Asio's steady timers.
const Clock& systemClock();

}  // namespace engine::adapter
