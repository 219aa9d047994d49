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

// The receiving side's acknowledgements, segment by segment on hand-made packets: every second
// plain in-order segment, a lone one on the next tick, anything out of order or pushed at once.
TEST(NetstackTcp, AcknowledgesEverySecondSegmentAndTheRestWithoutDelay) {
  asio::io_context io;
  testing::ManualClock clock;
  std::vector<ParsedPacket> sent;
  std::vector<crypto::Bytes> raw;
  std::vector<adapter::StreamPtr> streams;
  StackConfig cfg;
  cfg.accepting = true;
  StackHandlers h;
  h.output = [&](crypto::Bytes p) {
    raw.push_back(std::move(p));
    sent.push_back(*parsePacket(raw.back()));
  };
  h.onTcp = [&](adapter::StreamPtr s, Socksaddr, Socksaddr) { streams.push_back(std::move(s)); };
  auto stack = Stack::create(io.get_executor(), clock, cfg, h);
  const auto peer = asio::ip::make_address("10.0.0.2"), us = asio::ip::make_address("10.0.0.1");
  const uint32_t iss = 1000;
  std::vector<uint8_t> data(1000, 'd');
  auto from = [&](uint8_t flags, uint32_t seq, bool payload) {
    TcpHeader t;
    t.srcPort = 5000;
    t.dstPort = 80;
    t.seq = seq;
    t.flags = flags;
    t.window = 65535;
    if (flags & tcp_flags::kSyn) t.mss = 1460;
    if (flags & tcp_flags::kAck) t.ack = sent.front().tcp.seq + 1;
    stack->input(buildTcp(peer, us, t,
                          payload ? std::span<const uint8_t>(data) : std::span<const uint8_t>()));
  };
  from(tcp_flags::kSyn, iss, false);
  ASSERT_EQ(sent.size(), 1u);  // the SYN-ACK
  from(tcp_flags::kAck, iss + 1, false);
  ASSERT_EQ(streams.size(), 1u);
  const uint32_t d0 = iss + 1;
  struct Step {
    const char* what;
    uint8_t flags;
    uint32_t seq;
    std::optional<uint32_t> ackNow;  // the acknowledgement sent at once, if any
  };
  const uint8_t a = tcp_flags::kAck;
  const Step steps[] = {
      {"first plain segment waits", a, d0, std::nullopt},
      {"second one acknowledges both", a, d0 + 1000, d0 + 2000},
      {"a segment ahead: duplicate acknowledgement", a, d0 + 3000, d0 + 2000},
      {"the gap filled", a, d0 + 2000, d0 + 4000},
      {"a pushed segment", a | tcp_flags::kPsh, d0 + 4000, d0 + 5000},
      {"a repeated segment", a, d0 + 4000, d0 + 5000},
      {"a lone plain segment waits", a, d0 + 5000, std::nullopt},
  };
  for (const auto& st : steps) {
    sent.clear();
    from(st.flags, st.seq, true);
    if (st.ackNow) {
      ASSERT_EQ(sent.size(), 1u) << st.what;
      EXPECT_EQ(sent[0].tcp.ack, *st.ackNow) << st.what;
    } else {
      EXPECT_TRUE(sent.empty()) << st.what;
    }
  }
  // ... until the stack's next tick.
  sent.clear();
  clock.advance(100ms);
  io.run_for(10ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp.ack, d0 + 6000);
  streams.clear();
  stack->close();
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
