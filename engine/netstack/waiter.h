// A wake-up point usable across threads: coroutines park on it while a condition (checked under
// the owner's mutex) is false, and notify() — called with that mutex held — resumes every one
// parked, each on its own executor. The condition is re-checked after every wake-up. Most have
// one waiter at a time (a stream's reader); several (dials waiting for one handshake) are kept
// apart, none replacing another.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
            if (slot_) {
              more_.push_back(std::move(resume));
            } else {
              slot_ = std::move(resume);
            }
          },
          boost::asio::use_awaitable);
    }
  }
  // Resumes the parked coroutines, if any. Call with the owner's mutex held.
  void notify() {
    if (auto f = std::move(slot_)) {
      slot_ = nullptr;
      f();
    }
    if (more_.empty()) return;
    auto rest = std::move(more_);
    more_.clear();
    for (auto& f : rest) f();
  }

 private:
  std::function<void()> slot_;
  std::vector<std::function<void()>> more_;
};

}  // namespace engine::netstack
