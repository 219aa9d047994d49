#include "toolkit/async/clock.h"

#include <glib.h>

#include <mutex>
#include <unordered_map>

namespace tk {
namespace {

// Real timers as GLib timeout sources on the default main context.
class MainLoopClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }

  TimerId schedule(Duration after, std::function<void()> fn) override {
    auto ms = after.count() < 0 ? 0 : after.count();
    std::lock_guard lock(mutex_);
    TimerId id = ++nextId_;
    GSource* source = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(source, &MainLoopClock::fire, new Tick{this, id},
                          [](gpointer p) { delete static_cast<Tick*>(p); });
    timers_[id] = Entry{source, std::move(fn)};  // holds our reference until fired or cancelled
    g_source_attach(source, g_main_context_default());
    return id;
  }

  void cancel(TimerId id) override {
    GSource* source = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      source = it->second.source;
      timers_.erase(it);
    }
    g_source_destroy(source);
    g_source_unref(source);
  }

 private:
  struct Tick {
    MainLoopClock* clock;
    TimerId id;
  };
  struct Entry {
    GSource* source;
    std::function<void()> fn;
  };

  static gboolean fire(gpointer p) {
    auto* tick = static_cast<Tick*>(p);
    MainLoopClock* self = tick->clock;
    Entry entry;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->timers_.find(tick->id);
      if (it == self->timers_.end()) return G_SOURCE_REMOVE;
      entry = std::move(it->second);
      self->timers_.erase(it);
    }
    g_source_unref(entry.source);  // GLib keeps its own reference while dispatching
    entry.fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  TimerId nextId_ = 0;
  std::unordered_map<TimerId, Entry> timers_;
};

}  // namespace

Clock& Clock::system() {
  static auto* clock = new MainLoopClock;  // never destroyed: timers may outlive statics
  return *clock;
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::start(Clock& clock, Duration after, std::function<void()> fn) {
  cancel();
  state_ = std::make_shared<State>();
  state_->clock = &clock;
  state_->clockLifetime = clock.lifetime();
  // The id is cleared before the callback runs, so the callback may restart this timer.
  std::weak_ptr<State> weak = state_;
  state_->id = clock.schedule(after, [weak, fn = std::move(fn)]() {
    if (auto s = weak.lock()) s->id = 0;
    fn();
  });
}

void Timer::cancel() {
  // A timer of a clock that is gone went with it.
  if (state_ && state_->id != 0 && !state_->clockLifetime.expired()) {
    state_->clock->cancel(state_->id);
  }
  state_.reset();
}

bool Timer::active() const { return state_ && state_->id != 0; }

}  // namespace tk
