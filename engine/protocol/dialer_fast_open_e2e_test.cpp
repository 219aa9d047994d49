// The dialer's "tcp_fast_open" in a network namespace made here, with TCP Fast Open switched on
// for client and server: a loopback server accepting it, connections through the dialer carrying
// random payloads both ways, and the namespace's own counters showing that data rode in a SYN.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <fstream>
#include <sstream>

#include "base/testing/peers.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/dialer.h"
#include "engine/testing/network_namespace.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The TcpExt counter `name` of the calling thread's network namespace.
long fastOpenCounter(const std::string& name) {
  // The namespace belongs to a thread, and /proc/self/net would show the main thread's, so the
  // path goes through thread-self.
  std::ifstream in("/proc/thread-self/net/netstat");
  std::string header, values;
  // The kernel writes line pairs, names then values, both starting with the same prefix. Reading
  // two lines a turn keeps the pairs in step, and the prefix on both keeps the columns aligned:
  // the third word of one belongs to the third of the other.
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream names(header), counts(values);
    std::string n, v;
    while (names >> n && counts >> v)
      if (n == name) return std::stol(v);
  }
  // No counter of that name; real counts start at 0, so a caller can tell the two apart.
  return -1;
}

// Gives each test a fresh namespace, so its counters and cookies start empty, and skips the test
// where one cannot be made.
class DialerFastOpenNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart.
    ns_ = "vexlane-tfo-" + std::to_string(::getpid());
    const std::string in = "ip netns exec " + ns_ + " ";
    // Loopback starts down in a new namespace. The value 3 is bit 1 (client) plus bit 2 (server).
    auto r = base::testing::run("ip netns add " + ns_ + " && " + in + "ip link set lo up && " + in +
                                "sysctl -qw net.ipv4.tcp_fastopen=3");
    // The chain may have failed after the namespace was added, so it is deleted here. Clearing the
    // name matters because TearDown also runs after a skip.
    if (r.status != 0) {
      base::testing::run("ip netns del " + ns_);
      ns_.clear();
      GTEST_SKIP() << "cannot make a network namespace with TCP Fast Open";
    }
  }
  void TearDown() override {
    if (!ns_.empty()) base::testing::run("ip netns del " + ns_);
  }
  std::string ns_;
};

TEST_F(DialerFastOpenNamespace, DataRidesInTheSynAndArrivesWholeBothWays) {
  engine::testing::inNetworkNamespace(ns_, [] {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    // How many fast-open requests may be pending on the listener.
    const int queue = 16;
    ASSERT_EQ(
        ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue), 0);
    acceptor.listen();
    // Echoes each connection until the client ends its side.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto s =
                std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
            asio::co_spawn(
                io,
                [s]() -> asio::awaitable<void> {
                  std::vector<char> buf(65536);
                  boost::system::error_code ec;
                  for (;;) {
                    // The client's end of stream arrives in ec and ends the loop instead of
                    // throwing.
                    std::size_t n = co_await s->async_read_some(
                        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                    co_await asio::async_write(*s, asio::buffer(buf.data(), n),
                                               asio::use_awaitable);
                  }
                  // Tells the client that the whole echo has been sent.
                  s->shutdown(tcp::socket::shutdown_send, ec);
                },
                asio::detached);
          }
        },
        asio::detached);

    BuildContext ctx;
    ctx.executor = io.get_executor();
    option::DialerOptions options;
    options.tcpFastOpen = true;
    auto dialer = makeDialer(options, ctx);
    const auto server = adapter::Socksaddr::fromEndpoint(acceptor.local_endpoint());
    const long activeBefore = fastOpenCounter("TCPFastOpenActive");
    const long passiveBefore = fastOpenCounter("TCPFastOpenPassive");
    ASSERT_GE(activeBefore, 0) << "no TCPFastOpenActive counter";
    // The first connection fetches the server's cookie; the later ones send data in the SYN.
    for (unsigned seed : {61u, 62u, 63u}) {
      // 200000 bytes cannot fit in a SYN, so the rest must follow in order behind the early part.
      const std::string payload = engine::testkit::randomText(200000, seed);
      std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
        adapter::Metadata m;
        auto stream = co_await dialer->dialTcp(server, m);
        co_return co_await engine::testkit::echoThrough(*stream, payload);
      }());
      // Comparing digests keeps a failure message short.
      EXPECT_EQ(crypto::toHex(crypto::sha256(crypto::asBytes(echoed))),
                crypto::toHex(crypto::sha256(crypto::asBytes(payload))))
          << echoed.size() << " bytes came back";
    }
    // Of three connections the first has no cookie yet, which leaves two that must count.
    EXPECT_GE(fastOpenCounter("TCPFastOpenActive") - activeBefore, 2);
    EXPECT_GE(fastOpenCounter("TCPFastOpenPassive") - passiveBefore, 2);
  });
}

// Without the member the dialer's connections never try it.
TEST_F(DialerFastOpenNamespace, StaysOffUnlessAsked) {
  engine::testing::inNetworkNamespace(ns_, [] {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    // The server side still accepts fast open, so an unmoved counter is down to the dialer.
    const int queue = 16;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue);
    acceptor.listen();
    BuildContext ctx;
    ctx.executor = io.get_executor();
    auto dialer = makeDialer(option::DialerOptions{}, ctx);
    const auto server = adapter::Socksaddr::fromEndpoint(acceptor.local_endpoint());
    const long before = fastOpenCounter("TCPFastOpenActive");
    // One connection would prove little: without a cookie even a fast-open client sends no data in
    // its first SYN.
    for (int i = 0; i < 3; ++i) {
      engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
        adapter::Metadata m;
        auto stream = co_await dialer->dialTcp(server, m);
        // The kernel completes the handshake from the listen queue, so this write need not wait
        // for the accept below.
        co_await stream->writeAll(asio::buffer("hello", 5));
        tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
        char got[5];
        co_await asio::async_read(accepted, asio::buffer(got), asio::use_awaitable);
      }());
    }
    EXPECT_EQ(fastOpenCounter("TCPFastOpenActive"), before);
  });
}

}  // namespace
}  // namespace engine::protocol
