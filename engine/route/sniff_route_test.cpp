// Routing with a sniff rule through the mixed inbound: the CONNECT-style reply goes out before the
// sniffer waits for the client's first bytes, and a server that speaks first is reached once the
// sniff time limit passes (on a manual clock), with the client's later bytes still delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/route/router.h"
#include "engine/route/sniff.h"
#include "engine/route/connection_tracker.h"
#include "engine/testing/one_stream_outbound.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/testing/box_config.h"
#include "engine/testing/manual_clock.h"
#include "engine/testing/random_payload.h"

namespace engine::route {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class SniffRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = base::testing::freePort();
    BoxOptions o;
    const nlohmann::json oConfig = {{"log", {{"level", "warn"}, {"output", dir_.file("box.log")}}},
                                    {"inbounds",
                                     {{{"type", "mixed"},
                                       {"tag", "mixed-in"},
                                       {"listen", "127.0.0.1"},
                                       {"listen_port", port_}}}},
                                    {"route", {{"rules", {{{"action", "sniff"}}}}}}};
    o.clock = &clock_;
    box_ = Box::create(engine::testing::configFrom(oConfig), std::move(o));
    box_->start();
  }
  void TearDown() override { box_->close(); }

  // A SOCKS5 CONNECT to 127.0.0.1:`port`, sent in the client's two steps; the reply is read.
  tcp::socket socksConnect(uint16_t port) {
    tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(s, asio::buffer("\x05\x01\x00", 3));
    char choice[2];
    asio::read(s, asio::buffer(choice, 2));
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request.push_back(static_cast<char>(port >> 8));
    request.push_back(static_cast<char>(port & 0xff));
    asio::write(s, asio::buffer(request));
    char reply[10];
    asio::read(s, asio::buffer(reply, 10));
    EXPECT_EQ(reply[1], 0) << "SOCKS reply code";
    return s;
  }
  std::string readN(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    asio::read(s, asio::buffer(out));
    return out;
  }

  testing::ManualClock clock_;
  base::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::shared_ptr<Box> box_;
  asio::io_context io_;
};

TEST_F(SniffRouteTest, AClientThatWaitsForItsReplyIsAnsweredBeforeSniffing) {
  base::testing::EchoServer echo;
  auto s = socksConnect(echo.port());  // would hang if the reply waited for the sniffer
  const std::string request = "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n";
  asio::write(s, asio::buffer(request));
  EXPECT_EQ(readN(s, request.size()), request);
  asio::write(s, asio::buffer("more", 4));
  EXPECT_EQ(readN(s, 4), "more");
}

TEST_F(SniffRouteTest, AServerThatSpeaksFirstIsReachedOnceTheSniffTimeLimitPasses) {
  base::testing::EchoServer server("banner\n");
  auto s = socksConnect(server.port());
  // The sniffer waits on the manual clock; nothing reaches the server before its time is up.
  ASSERT_TRUE(base::testing::waitFor([&] { return clock_.pending() >= 1; }));
  clock_.advance(300ms);
  EXPECT_EQ(readN(s, 7), "banner\n");
  // The read the sniffer started is still under way: what the client sends now goes through.
  asio::write(s, asio::buffer("after", 5));
  EXPECT_EQ(readN(s, 5), "after");
}

// Once sniffed, or routed unsniffed after the time limit, a connection carries bulk data whole
// both ways (the relay goes on with the client's own socket where the sniffed bytes are through).
void expectBulkEchoedWhole(tcp::socket& s) {
  const std::string payload = engine::testing::randomBytes(3 << 20);
  std::thread writer([&] { asio::write(s, asio::buffer(payload)); });
  std::string back(payload.size(), '\0');
  asio::read(s, asio::buffer(back));
  writer.join();
  EXPECT_EQ(engine::testing::sha256(back), engine::testing::sha256(payload))
      << "the echo came back changed";
}

TEST_F(SniffRouteTest, ASniffedConnectionCarriesBulkDataWholeBothWays) {
  base::testing::EchoServer echo;
  auto s = socksConnect(echo.port());
  expectBulkEchoedWhole(s);
}

TEST_F(SniffRouteTest, AConnectionRoutedAfterTheSniffTimeLimitCarriesBulkDataWholeBothWays) {
  base::testing::EchoServer server("banner\n");
  auto s = socksConnect(server.port());
  ASSERT_TRUE(base::testing::waitFor([&] { return clock_.pending() >= 1; }));
  clock_.advance(300ms);
  EXPECT_EQ(readN(s, 7), "banner\n");
  expectBulkEchoedWhole(s);
}

// An inbound's own sniff (the TUN's "sniff" with "sniff_timeout") waits for the client's first
// bytes as long as the inbound says, not the sniff action's default, before the connection is
// dialed; a silent client is then routed unsniffed.
TEST(InboundSniff, WaitsTheInboundsOwnTimeLimit) {
  for (const auto limit : {0ms, 2000ms}) {
    SCOPED_TRACE(limit.count());
    asio::io_context io, peerIo;
    auto [clientSide, client] = engine::testing::socketPair(io, peerIo);
    auto [remoteSide, server] = engine::testing::socketPair(io, peerIo);
    auto outbound = std::make_shared<engine::testing::OneStreamOutbound>(
        std::make_unique<transport::TcpStream>(std::move(remoteSide)));
    testing::ManualClock clock;
    RouterDeps deps;
    log::LogSettings quiet;
    quiet.disabled = true;
    deps.logger = std::make_shared<log::Logger>(quiet);
    deps.tracker = std::make_shared<ConnectionTracker>();
    deps.findOutbound = [outbound](const std::string&) { return outbound; };
    deps.firstOutbound = [outbound] { return outbound; };
    deps.clock = &clock;
    Router router(RouterSettings{}, std::move(deps));
    addBuiltinSniffers(router);
    adapter::Metadata m;
    m.destination = adapter::Socksaddr::fromHostPort("127.0.0.1", 9);
    m.sniff = true;
    m.sniffTimeout = limit;
    asio::co_spawn(
        io,
        router.routeConnection(std::make_unique<transport::TcpStream>(std::move(clientSide)), m),
        asio::detached);
    std::thread runner([&] { io.run_for(10s); });
    ASSERT_TRUE(base::testing::waitFor([&] { return clock.pending() >= 1; }));
    // The sniff action's default time limit.
    clock.advance(300ms);
    if (limit == 0ms) {
      EXPECT_TRUE(base::testing::waitFor([&] { return outbound->dialed.load(); }));
    } else {
      EXPECT_EQ(clock.pending(), 1u) << "the sniff stopped waiting at the default";
      EXPECT_FALSE(outbound->dialed);
      clock.advance(limit - 300ms);
      EXPECT_TRUE(base::testing::waitFor([&] { return outbound->dialed.load(); }));
    }
    // Routed unsniffed, the connection still carries the server's first bytes to the client.
    asio::write(server, asio::buffer("banner", 6));
    char got[6];
    asio::read(client, asio::buffer(got, 6));
    EXPECT_EQ(std::string(got, 6), "banner");
    boost::system::error_code ec;
    client.close(ec);
    server.close(ec);
    io.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace engine::route
