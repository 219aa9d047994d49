// A connection to a DNS server being opened that other queries wait for rather than open their
// own. The dialing query's coroutine owns it; the transport only finds it, and every member is
// guarded by the transport's mutex.
#pragma once

#include "engine/exec/coro_warnings.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/stream.h"

namespace engine::dns {

struct PendingDial {
  // The wake-up timers of the parked queries (parkOnDial()): cancelling one resumes its query.
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;
  std::string error;  // why the dial failed
  bool done = false;
};

// Resumes every query parked on `d`; under the transport's mutex.
inline void wakeLocked(PendingDial& d) {
  for (auto& weak : d.waiters)
    if (auto t = weak.lock()) t->cancel();
  d.waiters.clear();
}

// Parks the calling coroutine until `d` is done or woken (true), or until `until` (false);
// `lock` holds the transport's mutex and is released. The parked coroutine waits on a timer of
// its own, which the dial only finds: the dial may be waiting for this very query (its dialer's
// look-up of a name asked through this server), and a dial that held the parked coroutine would
// keep both alive for good.
inline adapter::Task<bool> parkOnDial(std::unique_lock<std::mutex>& lock, PendingDial& d,
                                      std::chrono::steady_clock::time_point until) {
  namespace asio = boost::asio;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, until);
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&lock, &d, &timer](auto handler) {
        if (d.done) {
          lock.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code(asio::error::operation_aborted));
          });
          return;
        }
        timer->async_wait(std::move(handler));
        d.waiters.push_back(timer);
        lock.unlock();
      },
      token);
  co_return ec == asio::error::operation_aborted;
}

}  // namespace engine::dns
