// A clock whose time moves only when a test advances it. Timers fire inside `advance`, in order
// of their due time (ties in scheduling order); after each timer, and at the end, the main loop
// is drained so continuations scheduled by a timer (and timers they start) run in the same step.
// Single-threaded: use it from the main loop thread only.
#pragma once

#include <map>
#include <utility>

#include "toolkit/async/clock.h"

namespace tk {

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime wallStart = WallTime(std::chrono::hours(24 * 365 * 50)));

  TimePoint now() const override { return now_; }
  WallTime wallNow() const override { return wallStart_ + (now_ - TimePoint()); }
  TimerId schedule(Duration after, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  // Moves time forward by `by`, firing every timer that falls due on the way.
  void advance(Duration by);
  // Number of timers waiting to fire.
  std::size_t pendingTimers() const { return timers_.size(); }
  // Time until the next timer, or nothing pending.
  bool nextDue(Duration* in) const;

 private:
  using Key = std::pair<TimePoint, TimerId>;
  TimePoint now_{};
  WallTime wallStart_;
  TimerId nextId_ = 0;
  std::map<Key, std::function<void()>> timers_;
  std::map<TimerId, TimePoint> due_;
};

}  // namespace tk
