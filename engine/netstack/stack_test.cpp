#include "engine/netstack/stack.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/netstack/ip_packet.h"
#include "engine/testing/manual_clock.h"

namespace engine::netstack {
namespace {

namespace asio = boost::asio;
using adapter::Socksaddr;
using adapter::Task;
using namespace std::chrono_literals;

// A dialling stack (the tunnel side) and an accepting stack (the device side) wired back to
// back through posted deliveries, with optional filters that drop packets or hold one back until
// the next has gone (a reordering path), and a count of the TCP payload bytes sent to the server.
struct Link {
  asio::io_context io;
  testing::ManualClock clock;
  std::shared_ptr<Stack> client, server;
  std::function<bool(const crypto::Bytes&)> drop;      // to the server
  std::function<bool(const crypto::Bytes&)> holdBack;  // to the server
  std::optional<crypto::Bytes> held;
  std::size_t payloadToServer = 0;
  std::vector<crypto::Bytes> toServer;
  asio::ip::address clientAddr = asio::ip::make_address("10.0.0.2");
  asio::ip::address serverAddr = asio::ip::make_address("93.184.216.34");

  explicit Link(bool serverAccepts = true, bool perSource = false) {
    StackConfig cc;
    cc.localAddresses = {clientAddr, asio::ip::make_address("fd00::2")};
    StackHandlers ch;
    ch.output = [this](crypto::Bytes p) {
      if (auto parsed = parsePacket(p)) payloadToServer += parsed->payload.size();
      if (drop && drop(p)) return;
      if (!held && holdBack && holdBack(p)) {
        held = std::move(p);
        return;
      }
      asio::post(io, [this, p = std::move(p)] { server->input(p); });
      if (held) {
        asio::post(io, [this, p = std::move(*held)] { server->input(p); });
        held.reset();
      }
    };
    client = Stack::create(io.get_executor(), clock, cc, ch);
    StackConfig sc;
    sc.accepting = serverAccepts;
    sc.udpPerSource = perSource;
    StackHandlers sh;
    sh.output = [this](crypto::Bytes p) {
      asio::post(io, [this, p = std::move(p)] { client->input(p); });
    };
    sh.onTcp = [this](adapter::StreamPtr s, Socksaddr src, Socksaddr dst) {
      accepted.emplace_back(src, dst);
      asio::co_spawn(io, echo(std::move(s)), asio::detached);
    };
    sh.onUdp = [this](adapter::PacketConnPtr c, Socksaddr src, Socksaddr dst) {
      udpAccepted.emplace_back(src, dst);
      asio::co_spawn(io, udpEcho(std::move(c)), asio::detached);
    };
    server = Stack::create(io.get_executor(), clock, sc, sh);
  }
  ~Link() {
    client->close();
    server->close();
    io.run_for(50ms);
  }

  static Task<void> echo(adapter::StreamPtr s) {
    std::vector<char> buf(7000);
    try {
      for (;;) {
        std::size_t n = co_await s->readSome(asio::buffer(buf));
        if (n == 0) break;
        co_await s->writeAll(asio::buffer(buf.data(), n));
      }
      co_await s->shutdownWrite();
    } catch (...) {
    }
  }
  static Task<void> udpEcho(adapter::PacketConnPtr c) {
    std::vector<char> buf(2000);
    try {
      for (;;) {
        Socksaddr to;
        std::size_t n = co_await c->readFrom(asio::buffer(buf), to);
        co_await c->writeTo(asio::buffer(buf.data(), n), to);
      }
    } catch (...) {
    }
  }

  // Runs `task` to its end, moving the clock on while it waits (bounded).
  template <class T>
  T run(Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result = std::move(v);
      done = true;
    });
    for (int i = 0; i < 20000 && !done; ++i) {
      io.run_for(1ms);
      if (!done) clock.advance(50ms);
    }
    if (!done) throw std::runtime_error("did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  std::vector<std::pair<Socksaddr, Socksaddr>> accepted, udpAccepted;
};

std::string pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 1000) % 26);
  return s;
}

Task<std::string> roundTrip(Stack& client, asio::ip::tcp::endpoint to, std::string data) {
  auto s = co_await client.dialTcp(to);
  std::string got;
  auto writer = [&]() -> Task<void> {
    co_await s->writeAll(asio::buffer(data));
    co_await s->shutdownWrite();
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writer(), asio::detached);
  std::vector<char> buf(16384);
  for (;;) {
    std::size_t n = co_await s->readSome(asio::buffer(buf));
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  co_return got;
}

TEST(NetstackTcp, CarriesBytesBothWaysAndEndsCleanly) {
  for (bool v6 : {false, true}) {
    Link link;
    auto dst = v6 ? asio::ip::make_address("2001:db8::1") : link.serverAddr;
    auto data = pattern(1 << 20);
    EXPECT_EQ(link.run(roundTrip(*link.client, {dst, 443}, data)), data) << v6;
    ASSERT_EQ(link.accepted.size(), 1u);
    EXPECT_EQ(link.accepted[0].second.toString(),
              Socksaddr::fromEndpoint(asio::ip::tcp::endpoint(dst, 443)).toString());
    link.io.run_for(20ms);
    EXPECT_EQ(link.client->tcpConnections(), 0u);
  }
}

TEST(NetstackTcp, RecoversFromLostSegments) {
  Link link;
  int n = 0;
  link.drop = [&](const crypto::Bytes& p) {
    auto parsed = parsePacket(p);
    return parsed && !parsed->payload.empty() && ++n % 9 == 0;
  };
  auto data = pattern(300000);
  EXPECT_EQ(link.run(roundTrip(*link.client, {link.serverAddr, 80}, data)), data);
}

// Segments that overtake each other are kept until the gap fills: the data arrives whole and the
// sender need not send the window again.
TEST(NetstackTcp, ReorderedSegmentsAreKeptNotSentAgain) {
  Link link;
  int n = 0;
  link.holdBack = [&](const crypto::Bytes& p) {
    auto parsed = parsePacket(p);
    return parsed && !parsed->payload.empty() && ++n % 5 == 0;
  };
  auto data = pattern(300000);
  EXPECT_EQ(link.run(roundTrip(*link.client, {link.serverAddr, 80}, data)), data);
  EXPECT_LT(link.payloadToServer, data.size() * 11 / 10);
}

TEST(NetstackTcp, DialFailsOnResetAndOnSilence) {
  {
    Link link(false);  // the far side accepts nothing and answers with resets
    try {
      link.run(roundTrip(*link.client, {link.serverAddr, 81}, "x"));
      ADD_FAILURE();
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::system::errc::connection_refused);
    }
  }
  {
    Link link;
    link.drop = [](const crypto::Bytes&) { return true; };
    try {
      link.run(roundTrip(*link.client, {link.serverAddr, 82}, "x"));
      ADD_FAILURE();
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::system::errc::timed_out);
    }
    EXPECT_EQ(link.client->tcpConnections(), 0u);
  }
}

Task<std::vector<std::string>> udpExchange(Stack& client, std::vector<Socksaddr> to) {
  auto c = client.openUdp(false);
  std::vector<std::string> got;
  for (auto& t : to) {
    std::string msg = "hello " + t.toString();
    co_await c->writeTo(asio::buffer(msg), t);
    std::vector<char> buf(100);
    Socksaddr from;
    std::size_t n = co_await c->readFrom(asio::buffer(buf), from);
    got.push_back(from.toString() + " " + std::string(buf.data(), n));
  }
  co_return got;
}

TEST(NetstackUdp, FlowsPerDestinationOrPerSource) {
  std::vector<Socksaddr> to = {Socksaddr::fromHostPort("1.1.1.1", 53),
                               Socksaddr::fromHostPort("8.8.8.8", 53)};
  for (bool perSource : {false, true}) {
    Link link(true, perSource);
    auto got = link.run(udpExchange(*link.client, to));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "1.1.1.1:53 hello 1.1.1.1:53");
    EXPECT_EQ(got[1], "8.8.8.8:53 hello 8.8.8.8:53");
    EXPECT_EQ(link.udpAccepted.size(), perSource ? 1u : 2u);
    EXPECT_EQ(link.udpAccepted[0].first.addr, link.clientAddr);
  }
}

}  // namespace
}  // namespace engine::netstack
