// What the test proxy servers do with a request once its header is read: carry a client's
// stream to a TCP destination on loopback, or its datagrams (one per read of the client stream)
// to a UDP destination. Header-only; both run until either side ends.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/wire/socksaddr.h"
#include "engine/adapter/stream.h"

namespace engine::testkit {

namespace asio = boost::asio;

// Runs `a` and `b` side by side on `ex` and returns when both have ended; the first to end
// runs `stop` so the other's pending operation ends too.
inline asio::awaitable<void> bothWays(boost::asio::any_io_executor ex,
                                      const std::function<asio::awaitable<void>()>& a,
                                      const std::function<asio::awaitable<void>()>& b,
                                      const std::function<void()>& stop) {
  auto done = std::make_shared<boost::asio::steady_timer>(ex);
  done->expires_at(boost::asio::steady_timer::time_point::max());
  auto left = std::make_shared<int>(2);
  auto finish = [done, left, stop](std::exception_ptr e) {
    if (e) stop();
    if (--*left == 0) done->cancel();
  };
  boost::asio::co_spawn(ex, a, finish);
  boost::asio::co_spawn(ex, b, finish);
  boost::system::error_code ec;
  co_await done->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

inline boost::asio::ip::address hostAddress(const adapter::Socksaddr& dest) {
  return dest.hasAddr() ? dest.addr : boost::asio::ip::make_address(dest.domain);
}

// Carries `client` to the connected `remote` both ways until both have ended.
inline asio::awaitable<void> relayConnected(adapter::Stream& client,
                                            std::shared_ptr<boost::asio::ip::tcp::socket> remote) {
  auto ex = client.executor();
  // Named, not temporaries: GCC 12 mishandles non-trivial temporaries inside co_await.
  std::function<asio::awaitable<void>()> up = [&client, remote]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      std::size_t n = co_await client.readSome(boost::asio::buffer(buf));
      if (n == 0) break;
      co_await boost::asio::async_write(*remote, boost::asio::buffer(buf.data(), n),
                                        boost::asio::use_awaitable);
    }
    remote->shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  };
  std::function<asio::awaitable<void>()> down = [&client, remote]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = co_await remote->async_read_some(
          boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || n == 0) break;
      co_await client.writeAll(boost::asio::buffer(buf.data(), n));
    }
    co_await client.shutdownWrite();
  };
  std::function<void()> stop = [&client, remote] {
    client.close();
    boost::system::error_code ignored;
    remote->close(ignored);
  };
  co_await bothWays(ex, up, down, stop);
}

inline asio::awaitable<void> relayTcp(adapter::Stream& client, const adapter::Socksaddr& dest) {
  auto remote = std::make_shared<boost::asio::ip::tcp::socket>(client.executor());
  boost::asio::ip::tcp::endpoint target(hostAddress(dest), dest.port);
  co_await remote->async_connect(target, boost::asio::use_awaitable);
  co_await relayConnected(client, remote);
}

// Datagrams to one destination: each read of `client` is one datagram, each reply one write.
inline asio::awaitable<void> relayUdp(adapter::Stream& client, const adapter::Socksaddr& dest) {
  auto ex = client.executor();
  auto sock = std::make_shared<boost::asio::ip::udp::socket>(
      ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::ip::udp::endpoint target(hostAddress(dest), dest.port);
  std::function<asio::awaitable<void>()> up = [&client, sock, target]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      std::size_t n = co_await client.readSome(boost::asio::buffer(buf));
      if (n == 0) break;
      co_await sock->async_send_to(boost::asio::buffer(buf.data(), n), target,
                                   boost::asio::use_awaitable);
    }
    boost::system::error_code ignored;
    sock->close(ignored);
  };
  std::function<asio::awaitable<void>()> down = [&client, sock]() -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      std::size_t n = co_await sock->async_receive_from(boost::asio::buffer(buf), from,
                                                        boost::asio::use_awaitable);
      co_await client.writeAll(boost::asio::buffer(buf.data(), n));
    }
  };
  std::function<void()> stop = [&client, sock] {
    client.close();
    boost::system::error_code ignored;
    sock->close(ignored);
  };
  co_await bothWays(ex, up, down, stop);
}

}  // namespace engine::testkit
