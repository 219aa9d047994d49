// Small coroutine helpers for Boost 1.74, which has no awaitable operators or channels: a one-shot
// signal to wait on, a wake-up for waiters on some state, and a deadline that runs a closer
// (usually closing a socket) when it expires. Signals and wake-ups belong to one executor: use
// them from coroutines running on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/clock.h"
#include "engine/adapter/stream.h"

namespace engine::adapter {

// Set once; wait() returns at once when set, otherwise when set() is called.
class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  Task<void> wait() {
    while (!set_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

// A wake-up for the coroutines that wait for some state to change: a timer that never expires,
// which whoever changes the state cancels; every waiter then looks at the state again (and waits
// again if need be). Any number of coroutines may wait on one at a time.
inline boost::asio::steady_timer wakeTimer(const boost::asio::any_io_executor& ex) {
  return boost::asio::steady_timer(ex, boost::asio::steady_timer::time_point::max());
}
inline Task<void> waitWoken(boost::asio::steady_timer& wake) {
  boost::system::error_code ec;
  co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Runs `onExpiry` once when `timeout` passes on `clock` before the deadline is cancelled or
// destroyed. The expiry runs on `ex`; cancel() may be called from the coroutine that owns the
// deadline on any thread: once it returns, `onExpiry` is neither running nor going to run, so it
// may capture the coroutine's locals by reference.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor ex, std::chrono::milliseconds timeout,
           std::function<void()> onExpiry, const Clock& clock = systemClock())
      : state_(std::make_shared<State>()) {
    state_->onExpiry = std::move(onExpiry);
    std::weak_ptr<State> weak = state_;
    timer_ = clock.startTimer(ex, timeout, [weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (s->done) return;
      s->done = true;
      s->expired = true;
      auto fire = std::move(s->onExpiry);
      if (fire) fire();  // under the lock: cancel() waits for it
    });
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void cancel() {
    {
      std::lock_guard lock(state_->mu);
      if (state_->done) return;
      state_->done = true;
      state_->onExpiry = nullptr;
    }
    timer_->cancel();
  }
  bool expired() const {
    std::lock_guard lock(state_->mu);
    return state_->expired;
  }

 private:
  struct State {
    std::mutex mu;
    std::function<void()> onExpiry;
    bool done = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<Clock::Timer> timer_;
};

}  // namespace engine::adapter
