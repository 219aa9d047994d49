// Outbounds of this engine against the inbounds of another instance: socks (with credentials,
// over TCP and UDP), http CONNECT with Basic credentials, detour chaining, the direct inbound,
// the typed configuration path and the block and dns outbounds.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "engine/option/codec.h"
#include "engine/route/connection_tracker.h"

namespace engine {
namespace {

using nlohmann::json;
using namespace base::testing;
using namespace engine::testing;
namespace asio = boost::asio;

std::shared_ptr<Box> run(json config) {
  config["log"] = {{"disabled", true}};
  BoxOptions o;
  const nlohmann::json oConfig = std::move(config);
  auto b = Box::create(engine::testing::configFrom(oConfig), std::move(o));
  b->start();
  return b;
}

// A SOCKS5 CONNECT to 127.0.0.1:`target` through `proxy` on `s`; the reply code (0: granted).
int socksConnect(asio::ip::tcp::socket& s, uint16_t proxy, uint16_t target) {
  s.connect({asio::ip::make_address("127.0.0.1"), proxy});
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req.push_back(static_cast<char>(target >> 8));
  req.push_back(static_cast<char>(target & 0xff));
  asio::write(s, asio::buffer(req));
  char reply[12];
  asio::read(s, asio::buffer(reply, 12));
  return static_cast<unsigned char>(reply[3]);
}

// socksConnect, then one echo round trip.
std::string echoThroughSocks(uint16_t proxy, uint16_t target, const std::string& text) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  if (socksConnect(s, proxy, target) != 0) return "refused";
  asio::write(s, asio::buffer(text));
  std::string got(text.size(), '\0');
  asio::read(s, asio::buffer(got));
  return got;
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverPort_ = freePort();
    server_ = run({{"inbounds",
                    {{{"type", "mixed"},
                      {"tag", "server-in"},
                      {"listen", "127.0.0.1"},
                      {"listen_port", serverPort_},
                      {"users", {{{"username", "alice"}, {"password", "pa:ss word"}}}}}}}});
  }
  EchoServer echo_;
  uint16_t serverPort_ = 0;
  std::shared_ptr<Box> server_;
};

TEST_F(ChainTest, SocksAndHttpOutboundsWithCredentials) {
  struct Way {
    const char* name;
    json outbound;
    bool works;
  } ways[] = {
      {"socks5 with the right password",
       {{"type", "socks"},
        {"tag", "up"},
        {"server", "127.0.0.1"},
        {"server_port", serverPort_},
        {"username", "alice"},
        {"password", "pa:ss word"}},
       true},
      {"socks5 with a wrong password",
       {{"type", "socks"},
        {"tag", "up"},
        {"server", "127.0.0.1"},
        {"server_port", serverPort_},
        {"username", "alice"},
        {"password", "nope"}},
       false},
      {"socks4 is refused by a server with users",
       {{"type", "socks"},
        {"tag", "up"},
        {"server", "127.0.0.1"},
        {"server_port", serverPort_},
        {"version", "4"}},
       false},
      {"http with the right password",
       {{"type", "http"},
        {"tag", "up"},
        {"server", "127.0.0.1"},
        {"server_port", serverPort_},
        {"username", "alice"},
        {"password", "pa:ss word"}},
       true},
      {"http without credentials",
       {{"type", "http"}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", serverPort_}},
       false},
  };
  for (auto& w : ways) {
    uint16_t port = freePort();
    auto client =
        run({{"inbounds",
              {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
             {"outbounds", {w.outbound}}});
    std::string got = echoThroughSocks(port, echo_.port(), "chained");
    EXPECT_EQ(got == "chained", w.works) << w.name << ": " << got;
    if (w.works) {
      EXPECT_GT(client->tracker().outboundTotals("up").first, 0u) << w.name;
    }
  }
}

TEST_F(ChainTest, DetourCarriesOneOutboundThroughAnother) {
  uint16_t port = freePort();
  // A second server for the hop: an instance refuses to tunnel to its own listening address.
  const uint16_t hopPort = freePort();
  auto hopServer = run({{"inbounds",
                         {{{"type", "mixed"},
                           {"tag", "hop-in"},
                           {"listen", "127.0.0.1"},
                           {"listen_port", hopPort}}}}});
  // "outer" reaches the server only through "hop", a socks hop through the second server.
  auto client = run(
      {{"inbounds",
        {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
       {"outbounds",
        {{{"type", "http"},
          {"tag", "outer"},
          {"server", "127.0.0.1"},
          {"server_port", serverPort_},
          {"username", "alice"},
          {"password", "pa:ss word"},
          {"detour", "hop"}},
         {{"type", "socks"}, {"tag", "hop"}, {"server", "127.0.0.1"}, {"server_port", hopPort}}}},
       {"route", {{"final", "outer"}}}});
  EXPECT_EQ(echoThroughSocks(port, echo_.port(), "twice"), "twice");
  // The hop's server carried the outer tunnel (the CONNECT head and the payload inside it), and
  // the server the tunnel it opened to the echo peer (the payload).
  EXPECT_GT(hopServer->tracker().outboundTotals("direct").first, 5u);
  EXPECT_GE(server_->tracker().outboundTotals("direct").first, 5u);
}

TEST_F(ChainTest, UdpThroughSocksOutboundAndMixedInbound) {
  // A UDP echo peer.
  asio::io_context peerIo;
  asio::ip::udp::socket peer(peerIo, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread peerThread([&] {
    char buf[2048];
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = peer.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) peer.send_to(asio::buffer(buf, n), from, 0, ec);
  });
  uint16_t port = freePort();
  auto client =
      run({{"inbounds",
            {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
           {"outbounds",
            {{{"type", "socks"},
              {"tag", "up"},
              {"server", "127.0.0.1"},
              {"server_port", serverPort_},
              {"username", "alice"},
              {"password", "pa:ss word"}}}}});
  asio::io_context io;
  asio::ip::tcp::socket ctl(io);
  ctl.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(
      ctl, asio::buffer(std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13)));
  unsigned char reply[12];
  asio::read(ctl, asio::buffer(reply, 12));
  ASSERT_EQ(reply[3], 0);
  uint16_t relayPort = static_cast<uint16_t>((reply[10] << 8) | reply[11]);
  asio::ip::udp::socket u(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string dgram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  uint16_t pp = peer.local_endpoint().port();
  dgram.push_back(static_cast<char>(pp >> 8));
  dgram.push_back(static_cast<char>(pp & 0xff));
  dgram += "datagram";
  u.send_to(asio::buffer(dgram), {asio::ip::make_address("127.0.0.1"), relayPort});
  char back[2048];
  asio::ip::udp::endpoint from;
  std::size_t n = u.receive_from(asio::buffer(back), from);
  peerThread.join();
  ASSERT_GE(n, 10u);
  EXPECT_EQ(std::string(back + 10, n - 10), "datagram");
  EXPECT_EQ(back[3], 1) << "the answer carries the peer's IPv4 address";
}

TEST_F(ChainTest, DirectInboundForwardsToItsOverrideAddress) {
  uint16_t port = freePort();
  auto box = run({{"inbounds",
                   {{{"type", "direct"},
                     {"tag", "fwd"},
                     {"listen", "127.0.0.1"},
                     {"listen_port", port},
                     {"network", "tcp"},
                     {"override_address", "127.0.0.1"},
                     {"override_port", echo_.port()}}}}});
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer("forwarded", 9));
  char got[9];
  asio::read(s, asio::buffer(got, 9));
  EXPECT_EQ(std::string(got, 9), "forwarded");
}

TEST(TypedConfig, RunsFromTheModelAndNamesAKindItCannotRun) {
  EchoServer echo;
  uint16_t port = freePort();
  auto decoded = option::decodeOptions(R"({"log":{"disabled":true},
      "inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":)" +
                                       portText(port) + R"(}],
      "outbounds":[{"type":"selector","tag":"select","outbounds":["direct"]}],
      "route":{"final":"select"}})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  auto box = Box::create(*decoded, {});
  box->start();
  EXPECT_EQ(echoThroughSocks(port, echo.port(), "typed"), "typed");
  ASSERT_EQ(box->outbounds().size(), 2u);
  EXPECT_EQ(box->outbounds()[1]->tag(), "direct") << "the implicit direct comes last";

  auto tor = option::decodeOptions(R"({"outbounds":[{"type":"tor","tag":"onion"}]})");
  ASSERT_TRUE(tor) << tor.error().message;
  try {
    Box::create(*tor, {});
    FAIL() << "tor cannot run here";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"tor\""), std::string::npos) << e.what();
  }
}

// From JSON text: a "block" outbound refuses what is routed to it, and a "dns" outbound hands
// its connections (DNS over TCP) to the instance's DNS side.
TEST(TypedConfig, BlockAndDnsOutboundsDoTheirWork) {
  uint16_t port = freePort();
  auto decoded = option::decodeOptions(R"({"log":{"disabled":true},
      "inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":)" +
                                       portText(port) + R"(}],
      "outbounds":[{"type":"block","tag":"no"},{"type":"dns","tag":"resolver"}],
      "dns":{"servers":[{"type":"hosts","tag":"h","predefined":{"rt.test":"10.9.8.7"}}]},
      "route":{"rules":[{"port":9,"outbound":"no"},{"port":53,"outbound":"resolver"}]}})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  auto box = Box::create(*decoded, {});
  box->start();

  EXPECT_EQ(echoThroughSocks(port, 9, "blocked"), "refused");

  asio::io_context io;
  asio::ip::tcp::socket s(io);
  ASSERT_EQ(socksConnect(s, port, 53), 0);
  // One A query for rt.test, framed with its length as DNS over TCP is.
  const std::string query(
      "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x02rt\x04test\x00\x00\x01\x00\x01",
      25);
  std::string framed{static_cast<char>(query.size() >> 8), static_cast<char>(query.size() & 0xff)};
  asio::write(s, asio::buffer(framed + query));
  unsigned char length[2];
  asio::read(s, asio::buffer(length, 2));
  std::string answer((length[0] << 8) | length[1], '\0');
  asio::read(s, asio::buffer(answer));
  ASSERT_GE(answer.size(), query.size() + 16);
  EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
  EXPECT_EQ(answer[3] & 0x0f, 0) << "rcode";
  EXPECT_EQ(answer.substr(6, 2), std::string("\x00\x01", 2)) << "one answer";
  EXPECT_EQ(answer.substr(answer.size() - 4), "\x0a\x09\x08\x07");
}

}  // namespace
}  // namespace engine
