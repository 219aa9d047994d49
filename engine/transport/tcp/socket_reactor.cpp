#include "engine/transport/tcp/socket_reactor.h"

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution_context.hpp>

namespace engine::transport {

bool canWaitDrained(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (!ex) return false;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // Only an I/O context has a scheduler; it keeps the hint it was made with, and 1 promises that
  // one thread runs it (a strand over such a context still runs on that thread).
  if (!asio::has_service<asio::detail::scheduler>(ctx)) return false;
  return asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint() == 1;
}

void markNotDuplicated(boost::asio::ip::tcp::socket& socket) {
  socket_reactor_detail::SocketAccess::implementation(socket).state_ &=
      static_cast<boost::asio::detail::socket_ops::state_type>(
          ~boost::asio::detail::socket_ops::possible_dup);
}

}  // namespace engine::transport
