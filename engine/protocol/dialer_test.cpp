// The system dialer: entries that dial alike share one; its UDP sockets: a reader asking for a
// large receive buffer keeps a burst of datagrams it has not read yet instead of losing most of it;
// "fallback_delay" races the address families on a manual clock.
#include "engine/protocol/dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "base/testing/peers.h"
#include "engine/testing/manual_clock.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The system dialer of an empty entry and a UDP peer on loopback.
struct DialerAndPeer {
  asio::io_context io;
  BuildContext ctx;
  adapter::DialerPtr dialer;
  udp::socket peer{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  DialerAndPeer() {
    ctx.executor = io.get_executor();
    dialer = makeDialer(option::DialerOptions{}, ctx);
  }
};

// Entries that dial alike share one dialer; any field that changes how it dials gives another.
TEST(SharedDialers, EntriesThatDialAlikeShareOneDialer) {
  asio::io_context io;
  BuildContext ctx;
  ctx.executor = io.get_executor();
  installDialers(ctx);
  const adapter::DialerPtr plain = ctx.makeDialer(option::DialerOptions{});
  EXPECT_EQ(ctx.makeDialer(option::DialerOptions{}), plain);

  struct Case {
    const char* name;
    void (*change)(option::DialerOptions&);
  };
  const Case cases[] = {
      {"bind interface", [](option::DialerOptions& o) { o.bindInterface = "lo"; }},
      {"IPv4 source", [](option::DialerOptions& o) { o.inet4BindAddress = "127.0.0.1"; }},
      {"IPv6 source", [](option::DialerOptions& o) { o.inet6BindAddress = "::1"; }},
      {"routing mark", [](option::DialerOptions& o) { o.routingMark = 7; }},
      {"connect time-out",
       [](option::DialerOptions& o) { o.connectTimeout = std::chrono::seconds(3); }},
      {"domain strategy",
       [](option::DialerOptions& o) { o.domainStrategy = option::DomainStrategy::IPv4Only; }},
      {"fast open", [](option::DialerOptions& o) { o.tcpFastOpen = true; }},
      {"no port on bind", [](option::DialerOptions& o) { o.bindAddressNoPort = true; }},
      {"no keep-alive", [](option::DialerOptions& o) { o.disableTcpKeepAlive = true; }},
      {"keep-alive idle",
       [](option::DialerOptions& o) { o.tcpKeepAlive = std::chrono::seconds(9); }},
      {"keep-alive interval",
       [](option::DialerOptions& o) { o.tcpKeepAliveInterval = std::chrono::seconds(4); }},
      {"UDP fragments", [](option::DialerOptions& o) { o.udpFragment = true; }},
      {"fallback delay",
       [](option::DialerOptions& o) { o.fallbackDelay = std::chrono::milliseconds(50); }},
  };
  std::set<adapter::Dialer*> seen{plain.get()};
  for (const auto& c : cases) {
    option::DialerOptions changed;
    c.change(changed);
    const adapter::DialerPtr dialer = ctx.makeDialer(changed);
    EXPECT_TRUE(seen.insert(dialer.get()).second) << c.name;
    EXPECT_EQ(ctx.makeDialer(changed), dialer) << c.name;
  }
}

// A name with an IPv6 and an IPv4 address on loopback, ordered by the strategy asked.
class DualStackName final : public adapter::DnsResolver {
 public:
  adapter::Task<std::vector<asio::ip::address>> lookup(const std::string&,
                                                       adapter::DomainStrategy strategy) override {
    co_return applyStrategy({asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.1")},
                            strategy);
  }
};

// How one family's address at the test's port behaves.
enum class Family { kAnswers, kRefuses, kSilent };

// A listener on one family's loopback address at `port` as `behaviour` says: accepting, absent
// (the connect is refused at once), or with its accept queue full, so that a connect's SYN goes
// unanswered.
struct FamilyPeer {
  FamilyPeer(asio::io_context& io, const char* address, uint16_t port, Family behaviour)
      : acceptor(io), filler(io), silent(behaviour == Family::kSilent) {
    if (behaviour == Family::kRefuses) return;
    const asio::ip::tcp::endpoint at(asio::ip::make_address(address), port);
    acceptor.open(at.protocol());
    if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(at);
    acceptor.listen(behaviour == Family::kSilent ? 0 : 8);
    // A queue of length zero holds one connection: with that one in, later SYNs are dropped.
    if (behaviour == Family::kSilent) filler.connect(at);
  }
  // Whether a connection from the dialer waits to be accepted (a silent peer's queue holds only
  // its filler).
  bool reached() {
    if (!acceptor.is_open() || silent) return false;
    acceptor.non_blocking(true);
    boost::system::error_code ec;
    acceptor.accept(ec);
    return !ec;
  }
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket filler;
  bool silent;
};

// "fallback_delay" with a strategy that prefers one family: the preferred family's connect runs
// alone for the delay (on the dialer's clock), then the other family's starts beside it and the
// first to connect wins; a preferred family that refuses at once hands over at once.
TEST(FastFallback, TheOtherFamilyStartsAfterTheDelay) {
  struct Row {
    const char* name;
    option::DomainStrategy strategy;
    Family v6, v4;
    bool waitsForTheDelay;
    bool viaV6;
  } rows[] = {
      {"preferred IPv6 silent: IPv4 after the delay", option::DomainStrategy::PreferIPv6,
       Family::kSilent, Family::kAnswers, true, false},
      {"preferred IPv6 refuses: IPv4 at once", option::DomainStrategy::PreferIPv6, Family::kRefuses,
       Family::kAnswers, false, false},
      {"preferred IPv6 answers", option::DomainStrategy::PreferIPv6, Family::kAnswers,
       Family::kAnswers, false, true},
      {"preferred IPv4 answers", option::DomainStrategy::PreferIPv4, Family::kAnswers,
       Family::kAnswers, false, false},
      {"preferred IPv4 silent: IPv6 after the delay", option::DomainStrategy::PreferIPv4,
       Family::kAnswers, Family::kSilent, true, true},
  };
  constexpr auto kDelay = std::chrono::milliseconds(50);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    const uint16_t port = base::testing::freePort();
    FamilyPeer v6(io, "::1", port, row.v6), v4(io, "127.0.0.1", port, row.v4);
    testing::ManualClock clock;
    DualStackName names;
    BuildContext ctx;
    ctx.executor = io.get_executor();
    ctx.clock = &clock;
    ctx.resolver = &names;
    option::DialerOptions options;
    options.domainStrategy = row.strategy;
    options.fallbackDelay = kDelay;
    const adapter::DialerPtr dialer = makeDialer(options, ctx);
    // Kept: the coroutine reads its captures from the lambda.
    const auto dial = [&]() -> asio::awaitable<adapter::StreamPtr> {
      adapter::Metadata m;
      co_return co_await dialer->dialTcp(adapter::Socksaddr::fromHostPort("dual.test", port), m);
    };
    auto dialed = asio::co_spawn(io, dial(), asio::use_future);
    const auto ready = [&] {
      return dialed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (row.waitsForTheDelay) {
      // Waiting: the silent connect's time limit and the fallback delay.
      for (int i = 0; i < 1000 && clock.pending() < 2; ++i) io.run_one_for(kDelay);
      ASSERT_EQ(clock.pending(), 2u);
      clock.advance(kDelay - std::chrono::milliseconds(1));
      io.poll();
      EXPECT_FALSE(ready()) << "the other family started before the delay";
      clock.advance(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 1000 && !ready(); ++i) io.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ready());
    EXPECT_NE(dialed.get(), nullptr);
    EXPECT_EQ(v6.reached(), row.viaV6);
    EXPECT_EQ(v4.reached(), !row.viaV6);
    io.poll();  // the stopped run ends
    EXPECT_EQ(clock.pending(), 0u) << "a timer outlived the dial";
  }
}

TEST(SystemDialerUdp, ALargeReceiveBufferKeepsAWholeBurst) {
  DialerAndPeer f;
  auto& io = f.io;
  auto& dialer = f.dialer;
  auto& peer = f.peer;
  const auto peerAddr = adapter::Socksaddr::fromEndpoint(peer.local_endpoint());
  // Far more than a default socket buffer (about 200 KiB of datagram memory) holds.
  constexpr int kBurst = 1000;
  std::vector<uint8_t> datagram(1200, 0x5a);
  int got = testkit::runTask(io, [&]() -> asio::awaitable<int> {
    adapter::Metadata m;
    m.network = adapter::Network::kUdp;
    auto conn = co_await dialer->listenPacket(peerAddr, m);
    conn->setReceiveBuffer(4 << 20);
    co_await conn->writeTo(asio::buffer("hi", 2), peerAddr);
    char hello[8];
    udp::endpoint from;
    co_await peer.async_receive_from(asio::buffer(hello), from, asio::use_awaitable);
    for (int i = 0; i < kBurst; ++i) peer.send_to(asio::buffer(datagram), from);
    // Everything was sent before the first read: what the buffer dropped is gone.
    peer.close();
    int n = 0;
    std::vector<uint8_t> buf(2048);
    for (; n < kBurst; ++n) {
      asio::steady_timer t(io, std::chrono::milliseconds(200));
      adapter::Socksaddr src;
      bool timedOut = false;
      t.async_wait([&](boost::system::error_code ec) {
        if (!ec) {
          timedOut = true;
          conn->close();
        }
      });
      try {
        co_await conn->readFrom(asio::buffer(buf), src);
      } catch (const boost::system::system_error&) {
        if (timedOut) break;
        throw;
      }
      t.cancel();
    }
    co_return n;
  }());
  EXPECT_EQ(got, kBurst);
}

// Batches through the system dialer's UDP socket: more datagrams than one system call takes go
// out in order, and a burst waiting on the socket comes back in batches with sizes and sender.
TEST(SystemDialerUdp, SendsAndReceivesDatagramsInBatches) {
  DialerAndPeer f;
  auto& io = f.io;
  auto& dialer = f.dialer;
  auto& peer = f.peer;
  const int big = 1 << 20;
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const auto peerAddr = adapter::Socksaddr::fromEndpoint(peer.local_endpoint());
  constexpr std::size_t kCount = 150;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kCount; ++i)
    out.push_back("datagram " + std::to_string(i) + std::string(i % 50, '.'));
  auto [sent, received] = testkit::runTask(
      io, [&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::vector<std::string>>> {
        adapter::Metadata m;
        m.network = adapter::Network::kUdp;
        auto conn = co_await dialer->listenPacket(peerAddr, m);
        conn->setReceiveBuffer(1 << 20);
        std::vector<asio::const_buffer> bufs;
        for (const auto& s : out) bufs.push_back(asio::buffer(s));
        co_await conn->writeBatchTo(bufs, peerAddr);
        std::vector<std::string> atPeer;
        udp::endpoint from;
        std::vector<char> buf(256);
        while (atPeer.size() < kCount) {
          std::size_t n =
              co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
          atPeer.emplace_back(buf.data(), n);
        }
        for (const auto& s : out) peer.send_to(asio::buffer(s), from);
        std::vector<std::string> back;
        std::vector<std::vector<char>> storage(16, std::vector<char>(256));
        std::vector<asio::mutable_buffer> in;
        for (auto& s : storage) in.push_back(asio::buffer(s));
        std::vector<std::size_t> sizes(16);
        std::vector<adapter::Socksaddr> senders(16);
        while (back.size() < kCount) {
          std::size_t n = co_await conn->readBatchFrom(in, sizes, senders);
          EXPECT_GE(n, 1u);
          EXPECT_LE(n, 16u);
          for (std::size_t i = 0; i < n; ++i) {
            back.emplace_back(storage[i].data(), sizes[i]);
            EXPECT_EQ(senders[i], peerAddr);
          }
        }
        conn->close();
        co_return std::pair{atPeer, back};
      }());
  EXPECT_EQ(sent, out);
  EXPECT_EQ(received, out);
}

}  // namespace
}  // namespace engine::protocol
