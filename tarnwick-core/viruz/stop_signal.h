// Waiting for the user to stop a foreground run: the interrupt (Ctrl+C) or termination signal.
// A seam, so tests trigger the stop without sending signals.
#pragma once

#include <memory>

namespace tarnwick::viruz {

class StopSignal {
 public:
  virtual ~StopSignal() = default;
  // Blocks until a stop is asked for.
  virtual void Wait() = 0;
};

// Subscribes to SIGINT and SIGTERM while it lives (their earlier handling comes back with its
// destruction). One at a time per process.
std::unique_ptr<StopSignal> SubscribeInterruptSignals();

}  // namespace tarnwick::viruz
