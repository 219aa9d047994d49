#include "engine/exec/coro_warnings.h"
#include "engine/transport/tcp/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/exec/async.h"
#include "engine/exec/serial_executor.h"
#include "engine/transport/tcp/socket_reactor.h"

namespace engine::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

bool setStreamOptions(int fd) noexcept {
  const int on = 1;
  const bool noDelay = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
  return noDelay;
}

TcpStream::TcpStream(tcp::socket socket)
    : socket_(std::move(socket)), drainedWaits_(canWaitDrained(socket_.get_executor())) {
  if (socket_.is_open()) setStreamOptions(socket_.native_handle());
}

TcpStream::TcpStream(tcp::socket socket, const tcp::endpoint& remote,
                     const std::optional<tcp::endpoint>& local, bool optionsSet)
    : socket_(std::move(socket)),
      remote_(remote),
      local_(local),
      drainedWaits_(canWaitDrained(socket_.get_executor())) {
  if (!optionsSet && socket_.is_open()) setStreamOptions(socket_.native_handle());
}

tcp::endpoint TcpStream::remoteEndpoint(boost::system::error_code& ec) const {
  ec = {};
  if (remote_) return *remote_;
  return socket_.remote_endpoint(ec);
}

tcp::endpoint TcpStream::localEndpoint(boost::system::error_code& ec) const {
  ec = {};
  if (local_) return *local_;
  return socket_.local_endpoint(ec);
}

TcpStream::~TcpStream() { close(); }

asio::any_io_executor TcpStream::executor() { return socket_.get_executor(); }

adapter::Task<void> TcpStream::waitReadable() {
  // A read that filled its buffer most likely left more waiting: the next read goes ahead without
  // a look (a bulk stream pays no extra call per read).
  if (lastReadFilled_) co_return;
  for (;;) {
    char probe;
    ssize_t n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) co_return;  // bytes, or the end
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;  // the read reports the failure
    // The socket was just found empty, as a wait on its kept registration needs.
    if (drainedWaits_) {
      co_await asyncWaitDrained(socket_, tcp::socket::wait_read, asio::use_awaitable);
    } else {
      co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
    }
    // The wait ended with news of the socket nearly always, so the read goes ahead without a
    // second look (after a rare wake without news that read waits, as the contract allows).
    // This coroutine was just resumed by the event loop: the read owes it no turn.
    resumedByLoop_ = true;
    co_return;
  }
}

adapter::Task<std::size_t> TcpStream::readSome(asio::mutable_buffer buf) {
  if (drainedWaits_ && buf.size() > 0) {
    // What is waiting is read at once; only a socket found empty waits, on the registration the
    // socket already has, and is read again. As with asio's own reads, a read that found its
    // bytes (or the end) at once still lets the event loop run before it returns: what the
    // caller started before reading runs first, and a loop of reads cannot hold the thread. A
    // read right after waitReadable() waited has had that turn already.
    bool waited = std::exchange(resumedByLoop_, false);
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) {
        lastReadFilled_ = n > 0 && static_cast<std::size_t>(n) == buf.size();
        if (!waited) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        co_return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()));
      }
      co_await asyncWaitDrained(socket_, tcp::socket::wait_read, asio::use_awaitable);
      waited = true;
    }
  }
  resumedByLoop_ = false;
  boost::system::error_code ec;
  std::size_t n =
      co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  lastReadFilled_ = n == buf.size();
  co_return n;
}

adapter::Task<void> TcpStream::writeAll(asio::const_buffer buf) {
  // What the socket takes at once is sent right here, without a round through the event loop;
  // the rest (a full send buffer) waits for room.
  ssize_t sent;
  do {
    sent = ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    throw boost::system::system_error(errno, boost::system::system_category(), "send");
  }
  if (sent > 0) buf += static_cast<std::size_t>(sent);
  if (buf.size() > 0) co_await asio::async_write(socket_, buf, asio::use_awaitable);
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

namespace {

// The connect itself, on a strand of its own: the deadline's expiry and the steps of the connect
// (one attempt per address) then never run at the same time, whatever executor the caller uses.
adapter::Task<std::optional<tcp::socket>> connectOnStrand(asio::any_io_executor socketEx,
                                                          adapter::Socksaddr destination,
                                                          std::chrono::milliseconds timeout) {
  auto strand = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  if (destination.hasAddr()) {
    endpoints.emplace_back(destination.addr, destination.port);
  } else {
    tcp::resolver resolver(strand);
    auto results = co_await resolver.async_resolve(
        destination.domain, std::to_string(destination.port), asio::use_awaitable);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  tcp::socket socket(socketEx);
  // Boost 1.74 has no awaitable operators: a deadline cancels the pending connect instead.
  adapter::Deadline deadline(strand, timeout, [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  boost::system::error_code ec;
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  if (ec && deadline.expired()) {
    throw boost::system::system_error(asio::error::timed_out, "connect " + destination.toString());
  }
  if (ec) throw boost::system::system_error(ec, "connect " + destination.toString());
  co_return std::optional<tcp::socket>(std::move(socket));
}

}  // namespace

adapter::Task<tcp::socket> connectTcp(const adapter::Socksaddr& destination,
                                      std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // A caller on an executor that runs one handler at a time (every accepted connection is) gives
  // the same guarantee: the connect runs right here, without a strand, a coroutine and two hops
  // of its own.
  if (adapter::runsOneAtATime(ex)) {
    auto socket = co_await connectOnStrand(ex, destination, timeout);
    co_return std::move(*socket);
  }
  auto socket = co_await asio::co_spawn(
      asio::make_strand(ex), connectOnStrand(ex, destination, timeout), asio::use_awaitable);
  co_return std::move(*socket);
}

}  // namespace engine::transport
