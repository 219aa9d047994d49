#include "engine/transport/tcp/tcp_stream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace engine::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
}

TcpStream::~TcpStream() { close(); }

asio::any_io_executor TcpStream::executor() { return socket_.get_executor(); }

adapter::Task<std::size_t> TcpStream::readSome(asio::mutable_buffer buf) {
  boost::system::error_code ec;
  std::size_t n =
      co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

adapter::Task<void> TcpStream::writeAll(asio::const_buffer buf) {
  co_await asio::async_write(socket_, buf, asio::use_awaitable);
}

adapter::Task<void> TcpStream::shutdownWrite() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpStream::close() noexcept {
  boost::system::error_code ec;
  socket_.close(ec);
}

adapter::Task<tcp::socket> connectTcp(const adapter::Socksaddr& destination,
                                      std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  if (destination.hasAddr()) {
    endpoints.emplace_back(destination.addr, destination.port);
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(destination.domain,
                                                   std::to_string(destination.port),
                                                   asio::use_awaitable);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  tcp::socket socket(ex);
  // Boost 1.74 has no awaitable operators: a timer cancels the pending connect instead.
  asio::steady_timer timer(ex, timeout);
  bool timedOut = false;
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) {
      timedOut = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  boost::system::error_code ec;
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (timedOut) {
    throw boost::system::system_error(asio::error::timed_out,
                                      "connect " + destination.toString());
  }
  if (ec) throw boost::system::system_error(ec, "connect " + destination.toString());
  co_return socket;
}

}  // namespace engine::transport
