// Small coroutine helpers for Boost 1.74, which has no awaitable operators or channels: a one-shot
// signal to wait on, and a deadline that runs a closer (usually closing a socket) when it expires.
// Both belong to one executor; use them from coroutines running on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  bool isSet() const { return set_; }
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

// Runs `onExpiry` once when `timeout` passes before the deadline is cancelled or destroyed.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor ex, std::chrono::milliseconds timeout,
           std::function<void()> onExpiry)
      : state_(std::make_shared<State>(ex)) {
    state_->onExpiry = std::move(onExpiry);
    state_->timer.expires_after(timeout);
    state_->timer.async_wait([s = state_](const boost::system::error_code& ec) {
      if (!ec && !s->cancelled) {
        s->expired = true;
        if (s->onExpiry) s->onExpiry();
      }
    });
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void cancel() {
    state_->cancelled = true;
    state_->onExpiry = nullptr;
    state_->timer.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::function<void()> onExpiry;
    bool cancelled = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace engine::adapter
