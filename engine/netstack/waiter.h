// A wake-up slot for one coroutine at a time, usable across threads: a coroutine parks on it
// while a condition (checked under the owner's mutex) is false, and notify() — called with that
// mutex held — resumes it on its own executor. The condition is re-checked after every wake-up.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/adapter/stream.h"

namespace engine::netstack {

class Waiter {
 public:
  // Waits until `ready()` holds; `ready` runs with `mu` locked.
  template <class Ready>
  adapter::Task<void> waitUntil(std::mutex& mu, Ready ready) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (ready()) co_return;
      }
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [&](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [shared] {
              auto ex = boost::asio::get_associated_executor(*shared);
              boost::asio::post(ex, [shared] { (*shared)(); });
            };
            std::lock_guard lock(mu);
            if (ready()) {
              resume();
              return;
            }
            slot_ = std::move(resume);
          },
          boost::asio::use_awaitable);
    }
  }
  // Resumes the parked coroutine, if any. Call with the owner's mutex held.
  void notify() {
    if (auto f = std::move(slot_)) {
      slot_ = nullptr;
      f();
    }
  }

 private:
  std::function<void()> slot_;
};

}  // namespace engine::netstack
