#include "engine/netstack/stack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "engine/crypto/hash.h"
#include "engine/netstack/byte_ring.h"
#include "engine/netstack/ip_packet.h"
#include "engine/netstack/packet_io.h"
#include "engine/netstack/waiter.h"
#include "engine/testing/manual_clock.h"

namespace engine::netstack {
namespace {

namespace asio = boost::asio;
using adapter::Socksaddr;
using adapter::Task;
using namespace std::chrono_literals;

// Runs what is ready, and what that makes ready, until nothing is. The stacks here move on only
// by their test's clock, so each test runs an exchange to its end before it moves the clock:
// how fast this machine runs decides nothing.
void runReady(asio::io_context& io) {
  do io.restart();
  while (io.poll() > 0);
}

// A dialling stack (the tunnel side) and an accepting stack (the device side) wired back to
// back through posted deliveries, with optional filters that drop packets or hold one back until
// the next has gone (a reordering path), and a count of the TCP payload bytes sent to the server.
struct Link {
  asio::io_context io;
  testing::ManualClock clock;
  std::shared_ptr<Stack> client, server;
  std::function<bool(const crypto::Bytes&)> drop;      // to the server
  std::function<bool(const crypto::Bytes&)> holdBack;  // to the server
  bool withoutSack = false;  // the client's SYN goes without its offer of selective acks
  std::optional<crypto::Bytes> held;
  std::size_t payloadToServer = 0;
  std::vector<crypto::Bytes> toServer;
  asio::ip::address clientAddr = asio::ip::make_address("10.0.0.2");
  asio::ip::address serverAddr = asio::ip::make_address("93.184.216.34");

  // `iss`: where both sides' sequence numbers start (default: at random).
  explicit Link(bool serverAccepts = true, bool perSource = false,
                std::optional<uint32_t> iss = std::nullopt) {
    StackConfig cc;
    cc.localAddresses = {clientAddr, asio::ip::make_address("fd00::2")};
    if (iss) cc.initialSequence = [v = *iss] { return v; };
    StackHandlers ch;
    ch.output = [this](crypto::Bytes p) {
      auto parsed = parsePacket(p);
      if (parsed) payloadToServer += parsed->payload.size();
      if (parsed && withoutSack && (parsed->tcp.flags & tcp_flags::kSyn)) {
        parsed->tcp.sackPermitted = false;
        p = buildTcp(parsed->src, parsed->dst, parsed->tcp, {});
      }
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
    sc.initialSequence = cc.initialSequence;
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
    runReady(io);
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

  // Runs `task` to its end, moving the clock on whenever nothing is left to run (bounded).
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
      runReady(io);
      if (!done) clock.advance(50ms);
    }
    if (!done) throw std::runtime_error("did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  std::vector<std::pair<Socksaddr, Socksaddr>> accepted, udpAccepted;
};

std::string randomPayload(std::size_t n) {
  std::string s(n, 0);
  crypto::randomBytes({reinterpret_cast<uint8_t*>(s.data()), n});
  return s;
}

// The SHA-256 of `s` in hex: transfers are compared by digest (a failure prints two short lines).
std::string digestOf(const std::string& s) {
  auto d = crypto::sha256({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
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
    auto data = randomPayload(1 << 20);
    EXPECT_EQ(digestOf(link.run(roundTrip(*link.client, {dst, 443}, data))), digestOf(data)) << v6;
    ASSERT_EQ(link.accepted.size(), 1u);
    EXPECT_EQ(link.accepted[0].second.toString(),
              Socksaddr::fromEndpoint(asio::ip::tcp::endpoint(dst, 443)).toString());
    runReady(link.io);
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
  auto data = randomPayload(300000);
  EXPECT_EQ(digestOf(link.run(roundTrip(*link.client, {link.serverAddr, 80}, data))),
            digestOf(data));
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
  auto data = randomPayload(300000);
  EXPECT_EQ(digestOf(link.run(roundTrip(*link.client, {link.serverAddr, 80}, data))),
            digestOf(data));
  EXPECT_LT(link.payloadToServer, data.size() * 11 / 10);
}

// Sequence numbers that pass 2^32 during a transfer, on both sides and both ways, on a clean path
// and on one that loses and reorders segments.
TEST(NetstackTcp, CarriesBytesAcrossTheWrapOfTheSequenceSpace) {
  for (bool impaired : {false, true}) {
    SCOPED_TRACE(impaired ? "lossy, reordering path" : "clean path");
    Link link(true, false, 0xffffffffu - 20000);
    int n = 0;
    if (impaired) {
      link.drop = [&](const crypto::Bytes& p) {
        auto parsed = parsePacket(p);
        return parsed && !parsed->payload.empty() && ++n % 11 == 0;
      };
      link.holdBack = [&](const crypto::Bytes& p) {
        auto parsed = parsePacket(p);
        return parsed && !parsed->payload.empty() && n % 7 == 3;
      };
    }
    auto data = randomPayload(600000);
    EXPECT_EQ(digestOf(link.run(roundTrip(*link.client, {link.serverAddr, 443}, data))),
              digestOf(data));
  }
}

// Loss patterns on the way to the server, with and without selective acknowledgements, and with
// sequence numbers at random or passing 2^32: the bytes arrive whole, and what the server held
// ahead is not sent again (a go-back-N resending would send far more than a tenth again).
TEST(NetstackTcp, RecoversEachLossPatternSendingLittleAgain) {
  struct Case {
    const char* name;
    std::set<int> lost;  // data segments (by order of first sending) dropped...
    int times;           // ... on their first `times` sendings
    int holdEvery;       // every n-th data packet overtaken by the next (0: none)
    bool tail = false;   // the first sending of the last few kilobytes is dropped too
  };
  const Case cases[] = {
      {"a single hole", {20}, 1, 0},
      {"several holes in one window", {20, 22, 25, 27, 30}, 1, 0},
      {"a run of segments lost together", {20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, 1, 0},
      {"a lost retransmission", {20}, 2, 0},
      {"holes and their retransmissions lost", {20, 24, 31}, 2, 0},
      {"reordering", {}, 0, 5},
      {"reordering and holes", {40, 43}, 1, 7},
      {"the tail", {}, 0, 0, true},
      {"a hole and the tail", {30}, 1, 0, true},
  };
  for (const auto& c : cases) {
    for (bool sack : {true, false}) {
      for (bool wrap : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (sack ? ", selective acks" : ", no selective acks") +
                     (wrap ? ", across 2^32" : ""));
        std::optional<uint32_t> iss;
        if (wrap) iss = 0xffffffffu - 30000;
        Link link(true, false, iss);
        link.withoutSack = !sack;
        auto data = randomPayload(400000);
        std::map<uint32_t, int> order, sendings;  // by sequence number
        std::optional<uint32_t> firstSeq;
        auto dataSeq = [](const crypto::Bytes& p) -> std::optional<uint32_t> {
          auto parsed = parsePacket(p);
          if (!parsed || parsed->payload.empty()) return std::nullopt;
          return parsed->tcp.seq;
        };
        link.drop = [&](const crypto::Bytes& p) {
          auto seq = dataSeq(p);
          if (!seq) return false;
          if (!firstSeq) firstSeq = *seq;
          auto [it, fresh] = order.emplace(*seq, int(order.size()));
          const bool inTail = *seq - *firstSeq + 5000 > data.size();
          if (c.tail && inTail) return ++sendings[*seq] <= 1;
          return c.lost.count(it->second) && ++sendings[*seq] <= c.times;
        };
        int n = 0;
        if (c.holdEvery)
          link.holdBack = [&](const crypto::Bytes& p) {
            return dataSeq(p) && ++n % c.holdEvery == 0;
          };
        EXPECT_EQ(digestOf(link.run(roundTrip(*link.client, {link.serverAddr, 80}, data))),
                  digestOf(data));
        EXPECT_LT(link.payloadToServer, data.size() * 11 / 10);
      }
    }
  }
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
  runReady(io);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp.ack, d0 + 6000);
  streams.clear();
  stack->close();
}

// What a segmenting device does with an offloaded packet's checksum: sums the TCP part with the
// pseudo-header sum already in the field and stores the complement.
void completeChecksum(crypto::Bytes& packet) {
  const std::size_t at = (packet[0] >> 4) == 4 ? std::size_t(packet[0] & 15) * 4 : 40;
  uint64_t sum = 0;
  for (std::size_t i = at; i + 1 < packet.size(); i += 2)
    sum += uint32_t(packet[i] << 8 | packet[i + 1]);
  if ((packet.size() - at) % 2) sum += uint32_t(packet.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t check = uint16_t(~sum);
  packet[at + 16] = uint8_t(check >> 8);
  packet[at + 17] = uint8_t(check);
}

// A packet the stack sent, parsed as the device would pass it on (completed into `storage`).
std::optional<ParsedPacket> parseSent(const OutputPacket& out, crypto::Bytes& storage) {
  storage = out.whole();
  if (out.partialChecksum) completeChecksum(storage);
  return parsePacket(storage);
}

// A hand-driven accepting stack with one accepted connection from a scripted peer: the tests
// feed it packets (alone or as a burst) and look at what it sends, call by call.
struct ScriptedPeer {
  asio::io_context io;
  testing::ManualClock clock;
  std::vector<std::vector<OutputPacket>> calls;  // one entry per output call
  std::vector<adapter::StreamPtr> streams;
  std::shared_ptr<Stack> stack;
  const asio::ip::address peer = asio::ip::make_address("10.0.0.2");
  const asio::ip::address us = asio::ip::make_address("10.0.0.1");
  const uint32_t iss = 1000;
  uint32_t ourIss = 0;
  std::vector<uint8_t> data = std::vector<uint8_t>(1000, 'd');
  uint16_t window = 65535;    // what the peer's packets advertise (scaled by 2^7)
  bool offerSack = false;     // the peer's SYN offers selective acknowledgements
  bool sackAnswered = false;  // ... and the stack's SYN-ACK took the offer

  // `buffer`: the stack's buffer per direction (0: its default).
  explicit ScriptedPeer(bool offload, uint16_t peerMss = 1460, bool sack = false,
                        std::size_t buffer = 0)
      : offerSack(sack) {
    StackConfig cfg;
    cfg.accepting = true;
    cfg.segmentOffload = offload;
    if (buffer) cfg.tcpBufferSize = buffer;
    StackHandlers h;
    // Offloaded payloads are only valid during the call: each packet is kept in one piece.
    h.outputBatch = [this](std::span<OutputPacket> ps) {
      auto& call = calls.emplace_back();
      for (const auto& p : ps) {
        OutputPacket kept(p.whole());
        kept.partialChecksum = p.partialChecksum;
        kept.segmentSize = p.segmentSize;
        call.push_back(std::move(kept));
      }
    };
    h.onTcp = [this](adapter::StreamPtr s, Socksaddr, Socksaddr) {
      streams.push_back(std::move(s));
    };
    stack = Stack::create(io.get_executor(), clock, cfg, h);
    stack->input(packet(tcp_flags::kSyn, iss, 0, false, peerMss));
    crypto::Bytes storage;
    auto synAck = parseSent(calls.at(0).at(0), storage);
    EXPECT_TRUE(synAck);
    if (synAck) ourIss = synAck->tcp.seq;
    if (synAck) sackAnswered = synAck->tcp.sackPermitted;
    stack->input(packet(tcp_flags::kAck, iss + 1, ourIss + 1, false));
    calls.clear();
  }
  ~ScriptedPeer() {
    streams.clear();
    stack->close();
  }
  crypto::Bytes packet(uint8_t flags, uint32_t seq, uint32_t ack, bool payload, uint16_t mss = 0,
                       std::vector<std::pair<uint32_t, uint32_t>> sack = {}) const {
    TcpHeader t;
    for (const auto& b : sack) t.sack[t.sackBlocks++] = b;
    t.srcPort = 5000;
    t.dstPort = 80;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.window = window;
    if (flags & tcp_flags::kSyn) {
      t.mss = mss;
      t.windowScale = 7;  // a large window: the congestion window is what limits
      t.sackPermitted = offerSack;
    }
    return buildTcp(peer, us, t,
                    payload ? std::span<const uint8_t>(data) : std::span<const uint8_t>());
  }
  void burst(const std::vector<crypto::Bytes>& packets) {
    std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
    stack->input(spans);
  }

  // The stream offsets (from our first data byte) of the data segments sent since the last call.
  std::vector<uint32_t> takeSentOffsets() {
    std::vector<uint32_t> offsets;
    for (const auto& call : calls)
      for (const auto& o : call)
        if (auto q = parsePacket(o.data); q && !q->payload.empty())
          offsets.push_back(q->tcp.seq - (ourIss + 1));
    calls.clear();
    return offsets;
  }
};

// A burst of in-order data is acknowledged once, at its end; what is out of order still gets its
// duplicate acknowledgement at once, inside the burst.
TEST(NetstackBurst, AcknowledgesInOrderDataOncePerBurst) {
  ScriptedPeer p(false);
  ASSERT_EQ(p.streams.size(), 1u);
  const uint32_t d0 = p.iss + 1, a = p.ourIss + 1;
  const uint8_t k = tcp_flags::kAck;
  auto seg = [&](int i) { return p.packet(k, d0 + uint32_t(i) * 1000, a, true); };
  struct Step {
    const char* what;
    std::vector<int> segments;
    std::vector<uint32_t> acks;  // the acknowledgements sent, in order
  };
  const Step steps[] = {
      {"five in order: one acknowledgement for all", {0, 1, 2, 3, 4}, {d0 + 5000}},
      {"a lone segment waits", {5}, {}},
      {"the next one acknowledges both", {6}, {d0 + 7000}},
      {"ahead, then the gap: a duplicate, then the whole", {8, 7}, {d0 + 7000, d0 + 9000}},
  };
  for (const auto& st : steps) {
    p.calls.clear();
    std::vector<crypto::Bytes> packets;
    for (int i : st.segments) packets.push_back(seg(i));
    p.burst(packets);
    std::vector<uint32_t> acks;
    for (const auto& call : p.calls)
      for (const auto& out : call) acks.push_back(parsePacket(out.data)->tcp.ack);
    EXPECT_EQ(acks, st.acks) << st.what;
    EXPECT_LE(p.calls.size(), 1u) << st.what << ": one output call per burst";
  }
}

Task<void> writeBytes(adapter::Stream& s, std::size_t n) {
  std::vector<uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7);
  co_await s.writeAll(asio::buffer(bytes));
}

// The data sent in reply to a burst of acknowledgements goes out once, after the burst: the
// window the whole burst opened, in one output call, continuing where the last send ended.
TEST(NetstackBurst, SendsWhatABurstOfAcknowledgementsAllowsOnce) {
  ScriptedPeer p(false, 1000);
  asio::co_spawn(p.io, writeBytes(*p.streams.at(0), 100000), asio::detached);
  runReady(p.io);
  ASSERT_EQ(p.calls.size(), 1u);
  const auto first = p.calls[0];
  ASSERT_EQ(first.size(), 10u);  // the initial congestion window: ten segments
  const uint32_t a = p.ourIss + 1;
  p.calls.clear();
  std::vector<crypto::Bytes> acks;
  for (uint32_t i = 1; i <= 3; ++i)
    acks.push_back(p.packet(tcp_flags::kAck, p.iss + 1, a + i * 1000, false));
  p.burst(acks);
  ASSERT_EQ(p.calls.size(), 1u);
  // Three segments acknowledged and the window grown by as many: six new ones, in order.
  ASSERT_EQ(p.calls[0].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    auto parsed = parsePacket(p.calls[0][i].data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->tcp.seq, a + uint32_t(10 + i) * 1000);
    EXPECT_EQ(parsed->payload.size(), 1000u);
  }
}

// The receiving side's selective acknowledgements, segment by segment: only when the peer
// offered them, the block with the latest segment first, the others from the highest down.
TEST(NetstackSack, ReportsWhatIsHeldAheadTheLatestBlockFirst) {
  using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    ScriptedPeer p(false, 1460, offered);
    EXPECT_EQ(p.sackAnswered, offered);
    const uint32_t d0 = p.iss + 1, a = p.ourIss + 1;
    struct Step {
      const char* what;
      uint32_t seq;  // of a 1000-byte segment
      uint32_t ack;
      Blocks blocks;  // offsets from d0
    };
    const Step steps[] = {
        {"in order", 0, 1000, {}},
        {"one ahead", 2000, 1000, {{2000, 3000}}},
        {"a second hole", 4000, 1000, {{4000, 5000}, {2000, 3000}}},
        {"a third hole", 7000, 1000, {{7000, 8000}, {4000, 5000}, {2000, 3000}}},
        {"a block grows", 8000, 1000, {{7000, 9000}, {4000, 5000}, {2000, 3000}}},
        {"two blocks join", 3000, 1000, {{2000, 5000}, {7000, 9000}}},
        {"the first hole filled", 1000, 5000, {{7000, 9000}}},
        {"part of the last hole filled", 5000, 6000, {{7000, 9000}}},
        {"the last hole filled", 6000, 9000, {}},
    };
    for (const auto& st : steps) {
      p.calls.clear();
      p.stack->input(p.packet(tcp_flags::kAck | tcp_flags::kPsh, d0 + st.seq, a, true));
      ASSERT_EQ(p.calls.size(), 1u) << st.what;
      ASSERT_EQ(p.calls[0].size(), 1u) << st.what;
      auto parsed = parsePacket(p.calls[0][0].data);
      ASSERT_TRUE(parsed) << st.what;
      EXPECT_EQ(parsed->tcp.ack, d0 + st.ack) << st.what;
      Blocks got;
      for (std::size_t i = 0; i < parsed->tcp.sackBlocks; ++i)
        got.emplace_back(parsed->tcp.sack[i].first - d0, parsed->tcp.sack[i].second - d0);
      EXPECT_EQ(got, offered ? st.blocks : Blocks{}) << st.what;
    }
  }
}

// The sending side's recovery, on the blocks a peer reports: the holes taken for lost go again,
// once each and nothing it holds, then new data as far as the halved window's room above what
// is still in the network allows; a hole whose second sending was lost goes once more; the
// recovery ends with everything sent before it acknowledged.
TEST(NetstackSack, SendsTheReportedHolesAgainThenNewDataInThePipesRoom) {
  ScriptedPeer p(false, 1000, true);
  ASSERT_TRUE(p.sackAnswered);
  asio::co_spawn(p.io, writeBytes(*p.streams.at(0), 100000), asio::detached);
  runReady(p.io);
  ASSERT_EQ(p.calls.size(), 1u);
  ASSERT_EQ(p.calls[0].size(), 10u);  // the initial window: 0 to 10000
  const uint32_t a = p.ourIss + 1, peerSeq = p.iss + 1;
  auto sentSeqs = [&] { return p.takeSentOffsets(); };
  p.calls.clear();
  // 1000 acknowledged; 2000-5000 and 6000-10000 held: the holes at 1000 and 5000 are lost.
  p.stack->input(p.packet(tcp_flags::kAck, peerSeq, a + 1000, false, 0,
                          {{a + 6000, a + 10000}, {a + 2000, a + 5000}}));
  // The window halves to 4500 of the 9000 in flight; with both holes sent again 2000 are in the
  // network, which leaves room for two new segments.
  EXPECT_EQ(sentSeqs(), (std::vector<uint32_t>{1000, 5000, 10000, 11000}));
  // A duplicate reporting nothing new sends nothing.
  p.stack->input(p.packet(tcp_flags::kAck, peerSeq, a + 1000, false, 0,
                          {{a + 6000, a + 10000}, {a + 2000, a + 5000}}));
  EXPECT_EQ(sentSeqs(), std::vector<uint32_t>{});
  // The first hole's second sending arrived: what left the network makes room for new data.
  p.stack->input(p.packet(tcp_flags::kAck, peerSeq, a + 5000, false, 0, {{a + 6000, a + 10000}}));
  EXPECT_EQ(sentSeqs(), std::vector<uint32_t>{12000});
  // Data sent after the hole at 5000 went again is held, the hole is not: that sending was lost
  // as well. The window halves again and the hole goes a third time.
  p.stack->input(p.packet(tcp_flags::kAck, peerSeq, a + 5000, false, 0, {{a + 6000, a + 12000}}));
  EXPECT_EQ(sentSeqs(), std::vector<uint32_t>{5000});
  // Everything acknowledged: the recovery ends and new data follows.
  p.stack->input(p.packet(tcp_flags::kAck, peerSeq, a + 13000, false));
  auto after = sentSeqs();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), 13000u);
}

// A lost tail: when acknowledgements stop, one probe (new data) goes well before the time-out;
// the peer's answer holding it shows the hole before it, and recovery sends the hole again.
TEST(NetstackSack, ProbesALostTailBeforeTheTimeOut) {
  ScriptedPeer p(false, 1000, true);
  asio::co_spawn(p.io, writeBytes(*p.streams.at(0), 100000), asio::detached);
  runReady(p.io);
  const uint32_t a = p.ourIss + 1, peerSeq = p.iss + 1;
  auto sentSeqs = [&] { return p.takeSentOffsets(); };
  EXPECT_EQ(sentSeqs().size(), 10u);
  // A round trip measured, the window grown: 10000 to 14000 go, and then nothing comes back.
  p.stack->input(p.packet(tcp_flags::kAck, peerSeq, a + 2000, false));
  EXPECT_EQ(sentSeqs(), (std::vector<uint32_t>{10000, 11000, 12000, 13000}));
  p.clock.advance(100ms);  // one tick: half the shortest time-out
  runReady(p.io);
  EXPECT_EQ(sentSeqs(), std::vector<uint32_t>{14000});
  // The peer holds only the probe: everything from 2000 to 14000 was lost. The first hole goes at
  // once, more as the halved window's room allows.
  p.stack->input(p.packet(tcp_flags::kAck, peerSeq, a + 2000, false, 0, {{a + 14000, a + 15000}}));
  EXPECT_EQ(sentSeqs(), (std::vector<uint32_t>{2000, 3000, 4000, 5000, 6000, 7000}));
}

// For a segmenting device, one packet carries as many segments as the window allows: its
// segment size is the connection's, its checksum is left for the device, and once completed it
// is a valid packet holding the bytes written, in order.
TEST(NetstackOffload, OnePacketCarriesSeveralSegmentsForTheDevice) {
  ScriptedPeer p(true, 1000);
  asio::co_spawn(p.io, writeBytes(*p.streams.at(0), 25500), asio::detached);
  runReady(p.io);
  ASSERT_EQ(p.calls.size(), 1u);
  ASSERT_EQ(p.calls[0].size(), 1u);  // ten segments' worth in one packet
  auto out = p.calls[0][0];
  EXPECT_TRUE(out.partialChecksum);
  EXPECT_EQ(out.segmentSize, 1000u);
  EXPECT_FALSE(parsePacket(out.data)) << "the checksum is not complete yet";
  completeChecksum(out.data);
  auto parsed = parsePacket(out.data);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->payload.size(), 10000u);
  for (std::size_t i = 0; i < parsed->payload.size(); ++i)
    ASSERT_EQ(parsed->payload[i], uint8_t(i * 7));
  // The rest after an acknowledgement of all of it: more than one segment again, then the tail
  // (500 bytes, one segment: no segment size).
  p.calls.clear();
  p.stack->input(p.packet(tcp_flags::kAck, p.iss + 1, p.ourIss + 1 + 10000, false));
  ASSERT_EQ(p.calls.size(), 1u);
  std::size_t total = 0;
  for (auto& o : p.calls[0]) {
    EXPECT_TRUE(o.partialChecksum);
    completeChecksum(o.data);
    auto q = parsePacket(o.data);
    ASSERT_TRUE(q);
    EXPECT_EQ(o.segmentSize != 0, q->payload.size() > 1000);
    total += q->payload.size();
  }
  EXPECT_EQ(total, 15500u);
}

// The write buffer a relay reads into: what is committed goes out like written bytes, a
// commit of nothing sends nothing, and the room waits while the buffer is full.
TEST(NetstackBurst, BytesWrittenIntoTheStreamsOwnBufferGoOut) {
  ScriptedPeer p(false, 1000);
  auto& s = *p.streams.at(0);
  ASSERT_TRUE(s.offersWriteBuffer());
  bool done = false;
  asio::co_spawn(
      p.io,
      [&]() -> Task<void> {
        auto room = co_await s.prepareWrite(3000);
        EXPECT_EQ(room.size(), 3000u);
        co_await s.commitWrite(0);  // a read that brought nothing
        room = co_await s.prepareWrite(3000);
        std::memset(room.data(), 'w', 2500);
        co_await s.commitWrite(2500);
        done = true;
      },
      asio::detached);
  runReady(p.io);
  ASSERT_TRUE(done);
  std::string sent;
  for (const auto& call : p.calls)
    for (const auto& out : call) {
      auto parsed = parsePacket(out.data);
      ASSERT_TRUE(parsed);
      sent.append(parsed->payload.begin(), parsed->payload.end());
    }
  EXPECT_EQ(sent, std::string(2500, 'w'));
}

// The relay reads into the stream's buffer with the stack unlocked: acknowledgements that arrive
// meanwhile (and empty the buffer) must not move the room, so what it commits goes out next, at the
// right sequence number, and nothing sent before goes out again.
TEST(NetstackBurst, AcknowledgementsWhileTheRelayFillsTheRoomDoNotMoveIt) {
  struct Case {
    const char* what;
    bool offload;
    std::size_t before;  // bytes written and sent before the room is asked for
    std::size_t acked;   // of them, acknowledged while the room is out
  };
  const Case cases[] = {
      {"everything acknowledged: the buffer empties", false, 1500, 1500},
      {"part acknowledged", false, 3000, 1000},
      {"nothing acknowledged", false, 2000, 0},
      {"everything acknowledged, segmenting device", true, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer p(c.offload, 1000);
    auto& s = *p.streams.at(0);
    std::vector<uint8_t> first(c.before), second(2500);
    crypto::randomBytes(first);
    crypto::randomBytes(second);
    asio::co_spawn(p.io, s.writeAll(asio::buffer(first)), asio::detached);
    runReady(p.io);
    asio::mutable_buffer room;
    asio::co_spawn(
        p.io, [&]() -> Task<void> { room = co_await s.prepareWrite(second.size()); },
        asio::detached);
    runReady(p.io);
    ASSERT_EQ(room.size(), second.size());
    const uint32_t base = p.ourIss + 1;
    if (c.acked)
      p.stack->input(p.packet(tcp_flags::kAck, p.iss + 1, base + uint32_t(c.acked), false));
    std::memcpy(room.data(), second.data(), second.size());
    bool committed = false;
    asio::co_spawn(
        p.io,
        [&]() -> Task<void> {
          co_await s.commitWrite(second.size());
          committed = true;
        },
        asio::detached);
    runReady(p.io);
    ASSERT_TRUE(committed);
    // Everything acknowledged in the end: the whole stream, then nothing more to send.
    p.stack->input(
        p.packet(tcp_flags::kAck, p.iss + 1, base + uint32_t(first.size() + second.size()), false));
    std::map<uint32_t, std::vector<uint8_t>> bySeq;
    for (const auto& call : p.calls)
      for (const auto& out : call) {
        crypto::Bytes storage;
        auto parsed = parseSent(out, storage);
        ASSERT_TRUE(parsed);
        if (parsed->payload.empty()) continue;
        auto& at = bySeq[parsed->tcp.seq];
        at.assign(parsed->payload.begin(), parsed->payload.end());
      }
    std::vector<uint8_t> stream;
    for (const auto& [seq, bytes] : bySeq) {
      ASSERT_EQ(seq, base + uint32_t(stream.size())) << "a gap or an overlap in what was sent";
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(crypto::sha256(stream), crypto::sha256(expected));
  }
}

// A closed window is probed with its first byte; when the peer takes it (its window had opened
// and the update was lost), the acknowledgement of that byte is taken and the sending goes on
// after it, without that byte again.
TEST(NetstackTcp, AnAcknowledgedWindowProbeCountsAsSent) {
  ScriptedPeer p(false, 1000);
  auto& s = *p.streams.at(0);
  const uint32_t a = p.ourIss + 1;
  p.window = 0;
  p.stack->input(p.packet(tcp_flags::kAck, p.iss + 1, a, false));
  std::vector<uint8_t> bytes(5000);
  crypto::randomBytes(bytes);
  asio::co_spawn(p.io, s.writeAll(asio::buffer(bytes)), asio::detached);
  runReady(p.io);
  EXPECT_TRUE(p.calls.empty()) << "nothing goes through a closed window";
  for (int i = 0; i < 100 && p.calls.empty(); ++i) {
    p.clock.advance(100ms);
    runReady(p.io);
  }
  ASSERT_EQ(p.calls.size(), 1u);
  ASSERT_EQ(p.calls[0].size(), 1u);
  auto probe = parsePacket(p.calls[0][0].data);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->tcp.seq, a);
  ASSERT_EQ(probe->payload.size(), 1u);
  EXPECT_EQ(probe->payload[0], bytes[0]);
  p.calls.clear();
  p.window = 65535;
  p.stack->input(p.packet(tcp_flags::kAck, p.iss + 1, a + 1, false));
  runReady(p.io);
  std::map<uint32_t, std::vector<uint8_t>> bySeq;
  for (const auto& call : p.calls)
    for (const auto& out : call) {
      auto parsed = parsePacket(out.data);
      ASSERT_TRUE(parsed);
      if (!parsed->payload.empty())
        bySeq[parsed->tcp.seq].assign(parsed->payload.begin(), parsed->payload.end());
    }
  ASSERT_FALSE(bySeq.empty());
  EXPECT_EQ(bySeq.begin()->first, a + 1) << "the probe's byte was sent again";
  std::vector<uint8_t> stream;
  for (const auto& [seq, piece] : bySeq) {
    ASSERT_EQ(seq, a + 1 + uint32_t(stream.size()));
    stream.insert(stream.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(crypto::sha256(stream), crypto::sha256(std::span<const uint8_t>(bytes).subspan(1)));
}

// A sender that behaves as a kernel's does towards the stack: it sends segments within the window
// the stack's acknowledgements offer and, once that window is closed and all it sent is
// acknowledged, probes with an empty segment one byte below what was acknowledged (which only
// an answer can follow). The stack's reader is slow: it reads (everything waiting) only once the
// sender saw the window closed. Each case ends with the whole random payload read, or stalls.
TEST(NetstackWindow, AClosedWindowReopensForTheSender) {
  struct Case {
    const char* what;
    std::size_t buffer;  // the stack's receive buffer
    bool loseUpdate;     // the first acknowledgement that reopens the window is lost
  };
  const Case cases[] = {
      {"the read sends a window update", 16384, false},
      {"the update is lost: the sender's probe is answered", 16384, true},
      {"a buffer smaller than two segments", 2048, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer p(false, 1460, false, c.buffer);
    auto& s = *p.streams.at(0);
    const std::string payload = randomPayload(200000);
    const uint32_t start = p.iss + 1;
    uint32_t sndUna = start, sndNxt = start, rightEdge = start + uint32_t(c.buffer);
    bool sawClosed = false, lost = false, reading = false, readSinceClosed = false;
    std::string got;
    auto send = [&](uint32_t seq, std::span<const uint8_t> bytes) {
      TcpHeader t;
      t.srcPort = 5000;
      t.dstPort = 80;
      t.seq = seq;
      t.ack = p.ourIss + 1;
      t.flags = tcp_flags::kAck;
      t.window = 65535;
      p.stack->input(buildTcp(p.peer, p.us, t, bytes));
      runReady(p.io);
    };
    // What the stack sent: its acknowledgements move the sender's window.
    auto takeAcks = [&] {
      for (const auto& call : p.calls)
        for (const auto& out : call) {
          auto a = parsePacket(out.data);
          ASSERT_TRUE(a);
          const uint32_t edge = a->tcp.ack + (uint32_t(a->tcp.window) << 7);
          if (c.loseUpdate && sawClosed && !lost && edge != a->tcp.ack) {
            lost = true;
            continue;
          }
          if (int32_t(a->tcp.ack - sndUna) > 0) sndUna = a->tcp.ack;
          rightEdge = edge;
        }
      p.calls.clear();
    };
    for (int step = 0; step < 2000 && got.size() < payload.size(); ++step) {
      takeAcks();
      const std::size_t sent = sndNxt - start;
      if (sent < payload.size() && int32_t(rightEdge - sndNxt) > 0) {
        const std::size_t len =
            std::min<std::size_t>({1000, payload.size() - sent, std::size_t(rightEdge - sndNxt)});
        send(sndNxt, std::span(reinterpret_cast<const uint8_t*>(payload.data()) + sent, len));
        sndNxt += uint32_t(len);
        readSinceClosed = false;
        continue;
      }
      // The window is closed: the stack's tick acknowledges what it still holds unacknowledged,
      // and once the sender saw everything acknowledged, the reader reads.
      if (sndUna != sndNxt) {
        p.clock.advance(200ms);
        runReady(p.io);
        continue;
      }
      sawClosed = true;
      if (!readSinceClosed && !reading) {
        readSinceClosed = true;
        reading = true;
        asio::co_spawn(
            p.io,
            [&]() -> Task<void> {
              std::vector<char> buf(1 << 20);
              std::size_t n = co_await s.readSome(asio::buffer(buf));
              got.append(buf.data(), n);
              reading = false;
            },
            asio::detached);
        runReady(p.io);
        continue;
      }
      // Nothing reopened the window (yet): the sender's persist timer probes it.
      p.clock.advance(200ms);
      runReady(p.io);
      takeAcks();
      if (int32_t(rightEdge - sndNxt) <= 0) send(sndUna - 1, {});
    }
    EXPECT_EQ(lost, c.loseUpdate);
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_EQ(digestOf(got), digestOf(payload));
  }
}

// The sending side of a closed window: its probes go on, backing off, for as long as the peer
// answers them (the peer is there, only its reader is slow); once the window opens, the bytes
// flow whole.
TEST(NetstackWindow, ProbesAClosedWindowForAsLongAsThePeerAnswers) {
  ScriptedPeer p(false, 1000);
  auto& s = *p.streams.at(0);
  const uint32_t a = p.ourIss + 1;
  p.window = 0;
  p.stack->input(p.packet(tcp_flags::kAck, p.iss + 1, a, false));
  std::vector<uint8_t> bytes(5000);
  crypto::randomBytes(bytes);
  bool failed = false;
  asio::co_spawn(p.io, s.writeAll(asio::buffer(bytes)),
                 [&](std::exception_ptr e) { failed = e != nullptr; });
  runReady(p.io);
  int probes = 0;
  // More probes than the retransmissions a connection gets before it gives up.
  for (int i = 0; i < 20000 && probes < 30; ++i) {
    p.clock.advance(1s);
    runReady(p.io);
    for (const auto& call : p.calls)
      for (const auto& out : call) {
        auto q = parsePacket(out.data);
        ASSERT_TRUE(q);
        ASSERT_FALSE(q->tcp.flags & tcp_flags::kRst) << "gave up after " << probes << " probes";
        if (q->payload.empty()) continue;
        EXPECT_EQ(q->tcp.seq, a);
        ++probes;
        p.stack->input(p.packet(tcp_flags::kAck, p.iss + 1, a, false));
      }
    p.calls.clear();
  }
  EXPECT_EQ(probes, 30);
  p.window = 65535;
  p.stack->input(p.packet(tcp_flags::kAck, p.iss + 1, a, false));
  runReady(p.io);
  std::map<uint32_t, std::vector<uint8_t>> bySeq;
  for (const auto& call : p.calls)
    for (const auto& out : call) {
      auto parsed = parsePacket(out.data);
      ASSERT_TRUE(parsed);
      if (!parsed->payload.empty())
        bySeq[parsed->tcp.seq].assign(parsed->payload.begin(), parsed->payload.end());
    }
  std::vector<uint8_t> stream;
  for (const auto& [seq, piece] : bySeq) {
    ASSERT_EQ(seq, a + uint32_t(stream.size()));
    stream.insert(stream.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(crypto::sha256(stream), crypto::sha256(bytes));
  EXPECT_FALSE(failed);
}

// A stream or flow may go while a read or write of it waits: the wait ends with an error, and
// nothing of the gone stream is touched.
TEST(NetstackLifetime, AStreamGoesWhileAReadOrWriteWaits) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "a write waiting for room" : "a read waiting for bytes");
    ScriptedPeer p(false, 1000);
    p.window = 0;  // nothing the stream holds can leave: a large write fills its buffer
    p.stack->input(p.packet(tcp_flags::kAck, p.iss + 1, p.ourIss + 1, false));
    std::vector<uint8_t> buf(write ? 8 << 20 : 100);
    std::optional<boost::system::error_code> ended;
    asio::co_spawn(
        p.io,
        [&]() -> Task<void> {
          try {
            if (write)
              co_await p.streams.at(0)->writeAll(asio::buffer(buf));
            else
              co_await p.streams.at(0)->readSome(asio::buffer(buf));
            ended = boost::system::error_code();
          } catch (const boost::system::system_error& e) {
            ended = e.code();
          }
        },
        asio::detached);
    runReady(p.io);
    ASSERT_FALSE(ended) << "the operation waits";
    p.streams.clear();
    runReady(p.io);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, boost::system::errc::operation_canceled);
  }
  Link link;
  auto flow = link.client->openUdp(false);
  std::vector<char> buf(100);
  std::optional<boost::system::error_code> ended;
  asio::co_spawn(
      link.io,
      [&]() -> Task<void> {
        try {
          Socksaddr from;
          co_await flow->readFrom(asio::buffer(buf), from);
          ended = boost::system::error_code();
        } catch (const boost::system::system_error& e) {
          ended = e.code();
        }
      },
      asio::detached);
  runReady(link.io);
  ASSERT_FALSE(ended);
  flow.reset();
  runReady(link.io);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, boost::system::errc::operation_canceled);
}

// The checksums the builders write match a plain word-by-word sum, whatever the length and
// however the payload falls across the eight-byte steps of the fast sum.
TEST(IpPacketChecksum, MatchesTheWordByWordSum) {
  const auto src = asio::ip::make_address("10.1.2.3"), dst = asio::ip::make_address("192.168.7.9");
  for (std::size_t len : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1023u, 8999u}) {
    std::vector<uint8_t> payload(len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = uint8_t(0xf0 + i * 13);
    auto packet = buildUdp(src, 4000, dst, 53, payload);
    // The reference: the pseudo-header and the UDP part with its checksum field zeroed.
    std::vector<uint8_t> l4(packet.begin() + 20, packet.end());
    const uint16_t written = uint16_t(l4[6] << 8 | l4[7]);
    l4[6] = l4[7] = 0;
    uint64_t sum = 0;
    for (std::size_t i = 12; i < 20; i += 2) sum += uint32_t(packet[i] << 8 | packet[i + 1]);
    sum += kProtoUdp + l4.size();
    for (std::size_t i = 0; i + 1 < l4.size(); i += 2) sum += uint32_t(l4[i] << 8 | l4[i + 1]);
    if (l4.size() % 2) sum += uint32_t(l4.back() << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t expect = uint16_t(~sum);
    if (expect == 0) expect = 0xffff;
    EXPECT_EQ(written, expect) << len << " bytes";
    EXPECT_TRUE(parsePacket(packet)) << len << " bytes";
    if (len > 0) {
      packet.back() ^= 0x01;
      EXPECT_FALSE(parsePacket(packet)) << len << " bytes, one bit changed";
    }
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

// Packets in bursts: reading a descriptor's waiting packets up to a burst's end, sending
// datagrams in batches through partial sends and full socket buffers, and the byte ring behind
// the stack's TCP buffers.

struct BurstSocketPair {
  int fd[2] = {-1, -1};
  BurstSocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~BurstSocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void send(const std::string& s) { ASSERT_EQ(::write(fd[0], s.data(), s.size()), long(s.size())); }
};

std::vector<std::string> burstTexts(std::span<const std::span<const uint8_t>> packets) {
  std::vector<std::string> out;
  for (auto p : packets) out.emplace_back(p.begin(), p.end());
  return out;
}

TEST(PacketBurst, ReadsWhatIsWaitingUpToTheBurstAndStripsTheHeader) {
  BurstSocketPair pair;
  PacketBurst burst(4, 16, 2);
  EXPECT_TRUE(burst.read(pair.fd[1]).empty());  // nothing waiting
  // Six packets behind a two-byte header, and one that is all header (skipped).
  for (std::string s : {"h:p0", "h:p1", "h:", "h:p2", "h:p3", "h:p4", "h:p5"}) pair.send(s);
  EXPECT_EQ(burstTexts(burst.read(pair.fd[1])), (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
  EXPECT_EQ(burstTexts(burst.read(pair.fd[1])), (std::vector<std::string>{"p4", "p5"}));
  EXPECT_TRUE(burst.read(pair.fd[1]).empty());
}

TEST(PacketBurst, AnErrorEndsTheBurstAndIsThrownWhenNothingCameBeforeIt) {
  PacketBurst burst(8, 16);
  // One packet, then a failing device: the packet is kept, the error shows on the next read.
  int calls = 0;
  auto reader = [&](uint8_t* buf, std::size_t) -> long {
    if (calls++ == 0) {
      buf[0] = 'x';
      return 1;
    }
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(burstTexts(burst.read(reader)), std::vector<std::string>{"x"});
  EXPECT_THROW(burst.read(reader), boost::system::system_error);
  // An interrupted read is repeated.
  int interrupted = 0;
  auto once = [&](uint8_t* buf, std::size_t) -> long {
    if (interrupted++ == 0) {
      errno = EINTR;
      return -1;
    }
    if (interrupted > 2) {
      errno = EAGAIN;
      return -1;
    }
    buf[0] = 'y';
    return 1;
  };
  EXPECT_EQ(burstTexts(burst.read(once)), std::vector<std::string>{"y"});
}

// After a first packet read elsewhere into the first slot, the burst starts with it and goes
// on with what else is waiting.
TEST(PacketBurst, StartsWithAPacketReadIntoTheFirstSlot) {
  BurstSocketPair pair;
  PacketBurst burst(3, 16, 2);
  for (std::string s : {"h:p1", "h:p2", "h:p3"}) pair.send(s);
  std::string first = "h:p0";
  std::copy(first.begin(), first.end(), burst.firstSlot().begin());
  EXPECT_EQ(burstTexts(burst.readAfter(first.size(), pair.fd[1])),
            (std::vector<std::string>{"p0", "p1", "p2"}));
  EXPECT_EQ(burstTexts(burst.read(pair.fd[1])), std::vector<std::string>{"p3"});
}

// sendAll over a scripted kernel: each step says how many of the offered datagrams it takes and
// the error that stops it.
TEST(SendAll, GoesOnAfterPartialSendsFullBuffersAndRefusedDatagrams) {
  struct Case {
    const char* what;
    std::vector<SendResult> script;  // one per send call; then everything is taken
    std::vector<int> expectSent;     // the datagrams delivered, in order
    int expectWaits;
    int expectError;
    int waitError = 0;  // what the waiting send meets
  };
  const Case cases[] = {
      {"all at once", {}, {0, 1, 2, 3, 4}, 0, 0},
      {"partial sends", {{2, 0}, {1, 0}}, {0, 1, 2, 3, 4}, 0, 0},
      {"a full buffer in the middle", {{2, EAGAIN}, {0, EAGAIN}}, {0, 1, 2, 3, 4}, 2, 0},
      {"a refused datagram is skipped", {{1, EMSGSIZE}}, {0, 2, 3, 4}, 0, EMSGSIZE},
      {"two refused, the first reported",
       {{0, ECONNREFUSED}, {1, EMSGSIZE}},
       {1, 3, 4},
       0,
       ECONNREFUSED},
      {"the waiting send fails: skipped", {{1, EAGAIN}}, {0, 2, 3, 4}, 1, EPERM, EPERM},
  };
  for (const auto& c : cases) {
    std::vector<std::string> data;
    for (int i = 0; i < 5; ++i) data.push_back(std::to_string(i));
    std::vector<asio::const_buffer> bufs;
    for (const auto& d : data) bufs.push_back(asio::buffer(d));
    std::vector<int> sent;
    std::size_t step = 0;
    int waits = 0;
    auto send = [&](std::span<const asio::const_buffer> some) -> SendResult {
      SendResult r{some.size(), 0};
      if (step < c.script.size()) r = c.script[step];
      ++step;
      r.sent = std::min(r.sent, some.size());
      for (std::size_t i = 0; i < r.sent; ++i)
        sent.push_back(
            std::stoi(std::string(static_cast<const char*>(some[i].data()), some[i].size())));
      return r;
    };
    auto wait = [&](asio::const_buffer b) -> adapter::Task<std::error_code> {
      ++waits;  // the waiting send takes the next one
      if (c.waitError) co_return std::error_code(c.waitError, std::system_category());
      sent.push_back(std::stoi(std::string(static_cast<const char*>(b.data()), b.size())));
      co_return std::error_code();
    };
    asio::io_context io;
    auto f = asio::co_spawn(io, sendAll(bufs, send, wait), asio::use_future);
    io.run();
    auto ec = f.get();
    EXPECT_EQ(sent, c.expectSent) << c.what;
    EXPECT_EQ(waits, c.expectWaits) << c.what;
    EXPECT_EQ(ec.value(), c.expectError) << c.what;
  }
}

// The real system calls on loopback: more datagrams than one batch takes, all arriving in order
// with their sizes and sender.
TEST(DatagramBatches, SendAndReceiveOverLoopbackInOrder) {
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket b(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int big = 1 << 20;
  ::setsockopt(b.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  constexpr std::size_t kCount = 150;  // more than two batches
  std::vector<std::string> data;
  for (std::size_t i = 0; i < kCount; ++i)
    data.push_back(std::string(1 + i % 37, char('a' + i % 26)) + std::to_string(i));
  const auto dest = b.local_endpoint();
  std::size_t offered = 0;
  while (offered < kCount) {
    std::vector<asio::const_buffer> bufs;
    for (std::size_t i = offered; i < kCount; ++i) bufs.push_back(asio::buffer(data[i]));
    auto r = sendDatagrams(a.native_handle(), dest.data(), socklen_t(dest.size()), bufs);
    ASSERT_EQ(r.error, 0);
    ASSERT_LE(r.sent, kDatagramBatch);
    offered += r.sent;
  }
  std::vector<std::string> got;
  std::vector<std::vector<char>> storage(kDatagramBatch, std::vector<char>(128));
  std::vector<asio::mutable_buffer> bufs;
  for (auto& s : storage) bufs.push_back(asio::buffer(s));
  std::vector<std::size_t> sizes(kDatagramBatch);
  std::vector<sockaddr_storage> from(kDatagramBatch);
  std::vector<socklen_t> fromLen(kDatagramBatch);
  for (int rounds = 0; got.size() < kCount && rounds < 100; ++rounds) {
    std::size_t n = receiveDatagrams(b.native_handle(), bufs, sizes, from, fromLen);
    for (std::size_t i = 0; i < n; ++i) {
      got.emplace_back(storage[i].data(), sizes[i]);
      asio::ip::udp::endpoint ep;
      std::memcpy(ep.data(), &from[i], fromLen[i]);
      EXPECT_EQ(ep, a.local_endpoint());
    }
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(receiveDatagrams(b.native_handle(), bufs, sizes, from, fromLen), 0u);  // none waiting
}

// Several coroutines parked on one waiter (dials waiting for one handshake) all go on once the
// condition holds; none is dropped in favour of a later one.
TEST(Waiter, ResumesEveryParkedCoroutine) {
  asio::io_context io;
  std::mutex mu;
  Waiter waiter;
  bool open = false;
  int resumed = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await waiter.waitUntil(mu, [&] { return open; });
          ++resumed;
        },
        asio::detached);
  runReady(io);
  EXPECT_EQ(resumed, 0);
  {
    std::lock_guard lock(mu);
    waiter.notify();  // the condition still fails: they park again
  }
  runReady(io);
  EXPECT_EQ(resumed, 0);
  {
    std::lock_guard lock(mu);
    open = true;
    waiter.notify();
  }
  runReady(io);
  EXPECT_EQ(resumed, 3);
}

TEST(ByteRing, KeepsTheOrderAcrossWrapsAndGrowth) {
  ByteRing ring;
  std::vector<uint8_t> model;
  uint8_t next = 0;
  auto add = [&](std::size_t n) {
    std::vector<uint8_t> chunk(n);
    for (auto& b : chunk) b = next++;
    ring.append(chunk.data(), n);
    model.insert(model.end(), chunk.begin(), chunk.end());
  };
  auto check = [&](const char* what) {
    ASSERT_EQ(ring.size(), model.size()) << what;
    std::vector<uint8_t> all(model.size());
    ring.copyOut(0, all.size(), all.data());
    EXPECT_EQ(all, model) << what;
    if (model.size() > 10) {
      std::vector<uint8_t> mid(7);
      ring.copyOut(3, 7, mid.data());
      EXPECT_TRUE(std::equal(mid.begin(), mid.end(), model.begin() + 3)) << what;
    }
    std::vector<uint8_t> viewed;
    for (auto piece : ring.view(1, model.size() - 1))
      viewed.insert(viewed.end(), piece.begin(), piece.end());
    EXPECT_TRUE(std::equal(viewed.begin(), viewed.end(), model.begin() + 1, model.end())) << what;
  };
  add(3000);
  check("first piece");
  ring.consume(2500);
  model.erase(model.begin(), model.begin() + 2500);
  add(3000);  // wraps around the first 4 KiB
  check("wrapped");
  add(10000);  // grows while wrapped
  check("grown");
  EXPECT_GE(ring.capacity(), 13500u);
  ring.trim();  // still holding bytes: kept
  check("trim refused");
  add(100);
  ring.consume(model.size() + 5);  // more than held: all of it
  model.clear();
  EXPECT_TRUE(ring.empty());
  ring.trim();  // empty, but added to since the last trim: kept
  EXPECT_GT(ring.capacity(), 0u);
  ring.trim();  // empty and unused since: freed
  EXPECT_EQ(ring.capacity(), 0u);
  add(5);
  check("after trim");
  // Room handed out to be written into directly: one piece, never freed before the commit.
  auto room = ring.prepare(3);
  ASSERT_EQ(room.size(), 3u);
  for (auto& b : room) b = next++;
  ring.trim();
  ring.trim();
  ASSERT_GT(ring.capacity(), 0u);
  ring.commit(room.size());
  model.insert(model.end(), room.begin(), room.end());
  check("committed");
  // Wrapped room comes in the piece before the head.
  ring.consume(model.size());
  model.clear();
  const std::size_t cap = ring.capacity();
  add(cap - 10);
  ring.consume(cap - 20);
  model.erase(model.begin(), model.begin() + std::ptrdiff_t(cap - 20));
  auto end = ring.prepare(100);
  EXPECT_EQ(end.size(), 10u) << "up to the end of the buffer";
  ring.commit(0);
  add(10);
  auto start = ring.prepare(100);
  EXPECT_EQ(start.size(), 100u) << "from the room before the head";
  for (auto& b : start) b = next++;
  ring.commit(start.size());
  model.insert(model.end(), start.begin(), start.end());
  check("wrapped room");
  EXPECT_EQ(ring.capacity(), cap);
}

// Room handed out for writing stays where it was handed out while bytes in front of it are
// consumed, whether that empties the ring or not, wrapped or not: the commit counts the bytes
// written into it, and only those.
TEST(ByteRing, PreparedRoomStaysPutWhileBytesAreConsumed) {
  struct Case {
    const char* what;
    std::size_t skip;      // appended and consumed first (moves the head, may make the room wrap)
    std::size_t held;      // held when the room is asked for
    std::size_t consumed;  // of them, consumed while the room is out
  };
  const Case cases[] = {
      {"all consumed: the ring empties", 0, 1000, 1000},
      {"all consumed, head moved", 3000, 500, 500},
      {"part consumed", 0, 1000, 400},
      {"wrapped room, all consumed", 3900, 1000, 1000},
      {"wrapped room, part consumed", 3900, 1000, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteRing ring;
    std::vector<uint8_t> skip(c.skip), held(c.held), fresh(300);
    if (!skip.empty()) crypto::randomBytes(skip);
    crypto::randomBytes(held);
    crypto::randomBytes(fresh);
    ring.append(skip.data(), skip.size());
    ring.consume(skip.size());
    ring.append(held.data(), held.size());
    auto room = ring.prepare(fresh.size());
    ASSERT_GE(room.size(), 1u);
    const std::size_t n = std::min(room.size(), fresh.size());
    ring.consume(c.consumed);
    ring.trim();
    ring.trim();  // the room is out: its memory stays
    std::memcpy(room.data(), fresh.data(), n);
    ring.commit(n);
    std::vector<uint8_t> expected(held.begin() + std::ptrdiff_t(c.consumed), held.end());
    expected.insert(expected.end(), fresh.begin(), fresh.begin() + std::ptrdiff_t(n));
    ASSERT_EQ(ring.size(), expected.size());
    std::vector<uint8_t> got(ring.size());
    ring.copyOut(0, got.size(), got.data());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace engine::netstack
