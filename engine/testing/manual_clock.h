// A clock for tests whose time moves only through advance(): timers started on it fire, posted
// to their executors, when the time passes their due point. Thread-safe.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "engine/adapter/clock.h"

namespace engine::testing {

class ManualClock final : public adapter::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch()));
  }
  std::unique_ptr<Timer> startTimer(boost::asio::any_io_executor ex,
                                    std::chrono::milliseconds after,
                                    std::function<void()> fire) const override {
    auto entry = std::make_shared<Entry>();
    entry->ex = ex;
    entry->fire = std::move(fire);
    std::lock_guard lock(mu_);
    entry->due = now_ + after;
    entries_.push_back(entry);
    return std::make_unique<Handle>(entry, this);
  }

  // Moves the time on and fires every timer that is due by then.
  void advance(std::chrono::milliseconds by) {
    std::vector<std::shared_ptr<Entry>> due;
    {
      std::lock_guard lock(mu_);
      now_ += by;
      auto it = std::stable_partition(entries_.begin(), entries_.end(),
                                      [&](const auto& e) { return e->due > now_; });
      due.assign(it, entries_.end());
      entries_.erase(it, entries_.end());
    }
    for (auto& e : due) boost::asio::post(e->ex, [e] { e->fire(); });
  }

  // Timers started and neither fired nor cancelled.
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    boost::asio::any_io_executor ex;
    std::function<void()> fire;
  };
  class Handle final : public Timer {
   public:
    Handle(std::weak_ptr<Entry> e, const ManualClock* clock)
        : entry_(std::move(e)), clock_(clock) {}
    void cancel() override {
      auto e = entry_.lock();
      if (!e) return;
      std::lock_guard lock(clock_->mu_);
      std::erase(clock_->entries_, e);
    }

   private:
    std::weak_ptr<Entry> entry_;
    const ManualClock* clock_;
  };

  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(24)};
  mutable std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace engine::testing
