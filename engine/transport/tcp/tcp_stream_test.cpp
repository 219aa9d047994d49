#include "engine/transport/tcp/tcp_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace engine::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(TcpStream, EchoesAndSeesEndOfStream) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TcpStream server(co_await acceptor.async_accept(asio::use_awaitable));
        char buf[64];
        for (;;) {
          std::size_t n = co_await server.readSome(asio::buffer(buf));
          if (n == 0) break;
          co_await server.writeAll(asio::buffer(buf, n));
        }
        co_await server.shutdownWrite();
      },
      asio::detached);

  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        TcpStream client(co_await connectTcp(adapter::Socksaddr::fromHostPort("127.0.0.1", port),
                                             std::chrono::seconds(5)));
        co_await client.writeAll(asio::buffer(std::string("hello")));
        co_await client.shutdownWrite();
        std::string got;
        char buf[64];
        for (;;) {
          std::size_t n = co_await client.readSome(asio::buffer(buf));
          if (n == 0) break;
          got.append(buf, n);
        }
        co_return got;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "hello");
}

TEST(TcpStream, ConnectToClosedPortFailsWithDestination) {
  asio::io_context io;
  uint16_t port;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await connectTcp(adapter::Socksaddr::fromHostPort("127.0.0.1", port),
                            std::chrono::seconds(5));
      },
      asio::use_future);
  io.run();
  try {
    done.get();
    FAIL() << "connect should fail";
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  }
}

TEST(TcpStream, ConnectTimeOutsRacingTheConnectOnManyThreadsStaySound) {
  // Time-outs of 0 or 1 ms expire about when a loopback connect completes; on a context with
  // several threads and no strand the expiry and the connect's completion run side by side.
  asio::io_context io;
  tcp::acceptor acceptor(asio::make_strand(io),
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", acceptor.local_endpoint().port());
  constexpr int kConnects = 400;
  std::atomic<int> connected{0}, timedOut{0}, other{0};
  std::atomic<int> left{kConnects};
  // Accepts and drops what arrives, so the listen queue never fills.
  std::function<void()> acceptOne = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket) {
      if (!ec) acceptOne();
    });
  };
  acceptOne();
  for (int i = 0; i < kConnects; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          try {
            auto s = co_await connectTcp(dest, std::chrono::milliseconds(i % 2));
            if (s.is_open()) ++connected;
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::timed_out &&
                std::string(e.what()).find(dest.toString()) != std::string::npos) {
              ++timedOut;
            } else {
              ++other;
            }
          }
          if (--left == 0) asio::post(acceptor.get_executor(), [&] { acceptor.close(); });
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(connected + timedOut, kConnects);
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace engine::transport
