// The wait of the QUIC code's coroutines: a steady timer set to expire never, which the side
// that has news cancels. Waiters check their condition before and after, so no news is lost.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/stream.h"

namespace engine::transport {

inline adapter::Task<void> parkUntilWoken(boost::asio::steady_timer& timer) {
  timer.expires_at(boost::asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace engine::transport
