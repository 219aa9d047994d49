#include "toolkit/async/virtual_clock.h"

#include "toolkit/async/main_loop.h"

namespace tk {

VirtualClock::VirtualClock(WallTime wallStart) : wallStart_(wallStart) {}

Clock::TimerId VirtualClock::schedule(Duration after, std::function<void()> fn) {
  if (after.count() < 0) after = Duration(0);
  TimerId id = ++nextId_;
  TimePoint at = now_ + after;
  timers_.emplace(Key{at, id}, std::move(fn));
  due_[id] = at;
  return id;
}

void VirtualClock::cancel(TimerId id) {
  auto it = due_.find(id);
  if (it == due_.end()) return;
  timers_.erase(Key{it->second, id});
  due_.erase(it);
}

void VirtualClock::advance(Duration by) {
  const TimePoint target = now_ + by;
  drainMainLoop();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto node = timers_.extract(timers_.begin());
    due_.erase(node.key().second);
    now_ = node.key().first;
    node.mapped()();
    drainMainLoop();
  }
  now_ = target;
  drainMainLoop();
}

bool VirtualClock::nextDue(Duration* in) const {
  if (timers_.empty()) return false;
  *in = std::chrono::duration_cast<Duration>(timers_.begin()->first.first - now_);
  return true;
}

}  // namespace tk
