// The tuic outbound end to end: a SOCKS5 client talks to the mixed inbound of an instance made
// from a configuration text, whose tuic outbound reaches the TUIC server of engine/testing on
// loopback (with the test's own certificate), which carries the traffic to loopback echoes.
// Random payloads go both ways, compared by SHA-256: 1 MiB over TCP, and UDP datagrams of which
// some are larger than one QUIC datagram (split and put together both ways in "native" mode,
// one stream each in "quic" mode), for each UDP relay mode and congestion controller.
#include <gtest/gtest.h>

#include <set>

#include "base/testing/peers.h"
#include "base/uuid.h"
#include "engine/box.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/protocol/testing/quic_proxy_e2e.h"
#include "engine/protocol/tuic/tuic_outbound.h"
#include "engine/testing/impaired_loopback.h"
#include "engine/testing/tuic_test_server.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::tuic {
namespace {

namespace asio = boost::asio;

constexpr const char* kUuid = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";
constexpr const char* kOtherUuid = "059032a9-7d40-4a96-9bb1-36823d848068";

std::string tuicSha256(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

std::string uuidBytes(const char* text) {
  auto u = base::parseUuid(text);
  return {u->begin(), u->end()};
}

struct TuicPeers : testkit::QuicProxyPeers<testkit::TuicTestServer> {
  explicit TuicPeers(const std::string& password = "right-password")
      : QuicProxyPeers("tuic.vexlane.test", {uuidBytes(kUuid), password}) {}
};

nlohmann::json tuicOutbound(const TuicPeers& peers,
                            nlohmann::json members = nlohmann::json::object()) {
  nlohmann::json o = {{"type", "tuic"},
                      {"tag", "tq"},
                      {"server", "127.0.0.1"},
                      {"server_port", peers.server.port()},
                      {"uuid", kUuid},
                      {"password", "right-password"},
                      {"tls",
                       {{"enabled", true},
                        {"server_name", "tuic.vexlane.test"},
                        {"certificate_path", peers.cert.certPath}}}};
  o.update(members);
  return o;
}

// The settings of an outbound to `peers`' server, with the right credentials.
TuicSettings tuicSettings(const TuicPeers& peers) {
  TuicSettings s;
  s.server = testkit::loopback(peers.server.port());
  s.uuid = *base::parseUuid(kUuid);
  s.password = "right-password";
  s.tls.serverName = "tuic.vexlane.test";
  s.tls.certificatePath = peers.cert.certPath;
  return s;
}

std::string echoTcp(uint16_t mixedPort, uint16_t echo, const std::string& payload) {
  asio::io_context client;
  return testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await testkit::socks5Connect(mixedPort, echo);
    co_return co_await testkit::echoThrough(*stream, payload);
  }());
}

struct TuicCase {
  const char* name;
  const char* relayMode;
  const char* congestion;
  bool zeroRtt;
};

class TuicPaths : public ::testing::TestWithParam<TuicCase> {};

TEST_P(TuicPaths, CarryRandomPayloadsOverTcpAndUdpBothWays) {
  const TuicCase& c = GetParam();
  TuicPeers peers;
  testkit::LoggedInstance instance(tuicOutbound(peers, {{"udp_relay_mode", c.relayMode},
                                                        {"congestion_control", c.congestion},
                                                        {"zero_rtt_handshake", c.zeroRtt}}));
  const std::string payload = testkit::randomText(1 << 20, 81);
  EXPECT_EQ(tuicSha256(echoTcp(instance.mixedPort, peers.tcpEcho, payload)), tuicSha256(payload));
  {
    testkit::Socks5UdpAssociation udp(instance.mixedPort, peers.udpEcho);
    // One that fits in a datagram, then two that need several, each back whole.
    for (std::size_t size : {300u, 3000u, 20000u}) {
      const std::string datagram = testkit::randomText(size, unsigned(size) + 5);
      udp.send(datagram);
      EXPECT_EQ(tuicSha256(udp.receive()), tuicSha256(datagram)) << size << " bytes";
    }
  }
  const bool native = std::string(c.relayMode) == "native";
  EXPECT_GE(native ? peers.server.datagramPackets() : peers.server.streamPackets(), 3u);
  EXPECT_EQ(native ? peers.server.streamPackets() : peers.server.datagramPackets(), 0u);
  EXPECT_EQ(peers.server.malformed(), 0u);
  EXPECT_EQ(instance.lineWith({"tuic[tq]", "zero_rtt_handshake is not applied"}).empty(),
            !c.zeroRtt)
      << instance.allLines();
}

const TuicCase kTuicCases[] = {
    {"native_cubic", "native", "cubic", false},   {"native_new_reno", "native", "new_reno", false},
    {"native_bbr", "native", "bbr", true},        {"quic_cubic", "quic", "cubic", true},
    {"quic_new_reno", "quic", "new_reno", false}, {"quic_bbr", "quic", "bbr", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, TuicPaths, ::testing::ValuesIn(kTuicCases),
                         [](const ::testing::TestParamInfo<TuicCase>& info) {
                           return std::string(info.param.name);
                         });

struct TuicImpairedCase {
  const char* name;
  const char* relayMode;
  const char* congestion;
  engine::testing::PathImpairment impairment;
};

class TuicImpairedPaths : public ::testing::TestWithParam<TuicImpairedCase> {};

// Loss, delay and reordering between the outbound and its server, in a namespace the test makes.
// TCP still arrives whole (QUIC sends again what was lost and puts it in order). UDP is carried
// as UDP: in "native" mode a datagram may be lost where the path loses packets, so of those
// sent, most come back and each that does is whole, and all where it only delays and reorders
// them; in "quic" mode each goes on a stream of its own and all come back.
TEST_P(TuicImpairedPaths, CarryRandomPayloadsThroughLossAndReordering) {
  if (auto why = engine::testing::ImpairedLoopback::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const TuicImpairedCase& c = GetParam();
  engine::testing::ImpairedLoopback path;
  ASSERT_TRUE(path.create()) << path.error();
  path.inside([&] {
    TuicPeers peers;
    ASSERT_EQ(path.impair(peers.server.port(), c.impairment, 4321), "") << c.impairment.describe();
    testkit::LoggedInstance instance(tuicOutbound(
        peers, {{"udp_relay_mode", c.relayMode}, {"congestion_control", c.congestion}}));
    const bool native = std::string(c.relayMode) == "native";
    testkit::expectCarriedThroughBadPath(instance, peers.tcpEcho, peers.udpEcho,
                                         c.impairment.describe(),
                                         native && c.impairment.lossPercent ? 5 : 10);
  });
}

const TuicImpairedCase kTuicImpairedCases[] = {
    {"loss_native_cubic", "native", "cubic", {.lossPercent = 2}},
    {"reorder_native_bbr", "native", "bbr", {.delayMs = 3, .reorderPercent = 20}},
    {"loss_reorder_quic_new_reno",
     "quic",
     "new_reno",
     {.lossPercent = 2, .delayMs = 2, .reorderPercent = 10}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TuicImpairedPaths, ::testing::ValuesIn(kTuicImpairedCases),
                         [](const ::testing::TestParamInfo<TuicImpairedCase>& info) {
                           return std::string(info.param.name);
                         });

// A wrong uuid or password: the server closes the connection, and the outbound's warning names
// itself and the server's reason; nothing is carried.
TEST(TuicEndToEnd, WrongCredentialsFailNamingTheOutbound) {
  struct Case {
    const char* uuid;
    const char* password;
    bool udp;
  };
  const Case cases[] = {
      {kOtherUuid, "right-password", false},
      {kUuid, "wrong-password", false},
      {kUuid, "wrong-password", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uuid) + " " + c.password + (c.udp ? " udp" : " tcp"));
    TuicPeers peers;
    testkit::LoggedInstance instance(
        tuicOutbound(peers, {{"uuid", c.uuid}, {"password", c.password}}));
    if (c.udp) {
      testkit::Socks5UdpAssociation udp(instance.mixedPort, peers.udpEcho);
      udp.send("lost");
    } else {
      std::string echoed, failure;
      try {
        echoed = echoTcp(instance.mixedPort, peers.tcpEcho, testkit::randomText(100000, 7));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      EXPECT_TRUE(!failure.empty() || echoed.size() < 100000) << "carried " << echoed.size();
    }
    EXPECT_TRUE(base::testing::waitFor([&] {
      return !instance.lineWith({"tuic[tq]", "authentication failed"}).empty();
    })) << instance.allLines();
    EXPECT_GT(peers.server.authRefused(), 0u);
    EXPECT_EQ(peers.server.authAccepted(), 0u);
  }
}

// Heartbeats go at the interval while the connection is open; a closed UDP flow sends Dissociate.
TEST(TuicEndToEnd, SendsHeartbeatsAndDissociates) {
  TuicPeers peers;
  asio::io_context io;
  TuicSettings s = tuicSettings(peers);
  s.heartbeat = std::chrono::milliseconds(50);
  TuicOutbound out("tq", s, std::make_shared<transport::PlainDialer>(), nullptr);
  const std::string datagram = testkit::randomText(1000, 91);
  auto [echoed, from] =
      testkit::udpEchoThrough(io, out, testkit::loopback(peers.udpEcho), datagram);
  EXPECT_EQ(tuicSha256(echoed), tuicSha256(datagram));
  EXPECT_EQ(from, testkit::loopback(peers.udpEcho));
  // The flow was closed when the exchange ended; the server learns it on the connection.
  EXPECT_TRUE(testkit::runTask(
      io,
      [&]() -> asio::awaitable<bool> {
        for (int i = 0;
             i < 1000 && (peers.server.dissociations() < 1 || peers.server.heartbeats() < 2); ++i) {
          co_await asio::post(io, asio::use_awaitable);
          asio::steady_timer t(io, std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return peers.server.dissociations() >= 1 && peers.server.heartbeats() >= 2;
      }()))
      << peers.server.dissociations() << " dissociations, " << peers.server.heartbeats()
      << " heartbeats";
  out.close();
}

// Once the server dropped the connection (as a restart does), the flows on it learn that it
// ended, and the next request of that I/O context goes through on a new connection. (TUIC's
// server answers nothing to a Connect, so a request sent before the client learnt of the end
// fails with it.)
TEST(TuicEndToEnd, ReconnectsWhenTheServerDroppedTheConnection) {
  TuicPeers peers;
  asio::io_context io;
  TuicOutbound out("tq", tuicSettings(peers), std::make_shared<transport::PlainDialer>(), nullptr);
  const std::string first = testkit::randomText(200000, 93);
  const std::string second = testkit::randomText(200000, 94);
  EXPECT_EQ(tuicSha256(testkit::tcpEchoThrough(io, out, testkit::loopback(peers.tcpEcho), first)),
            tuicSha256(first));
  adapter::PacketConnPtr flow =
      testkit::runTask(io, [&]() -> asio::awaitable<adapter::PacketConnPtr> {
        adapter::Metadata md;
        co_return co_await out.listenPacket(testkit::loopback(peers.udpEcho), md);
      }());
  peers.server.closeConnections();
  const std::string ended = testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
    char buf[64];
    adapter::Socksaddr from;
    try {
      co_await flow->readFrom(asio::buffer(buf), from);
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_NE(ended.find("tuic[tq]"), std::string::npos) << ended;
  EXPECT_NE(ended.find("the server closed the connection"), std::string::npos) << ended;
  flow.reset();
  EXPECT_EQ(tuicSha256(testkit::tcpEchoThrough(io, out, testkit::loopback(peers.tcpEcho), second)),
            tuicSha256(second));
  EXPECT_EQ(peers.server.authAccepted(), 2u);
  out.close();
}

// udp_over_stream: UDP flows are UDP over TCP streams opened with Connect, no datagrams.
TEST(TuicEndToEnd, CarriesUdpOverStreams) {
  TuicPeers peers;
  testkit::LoggedInstance instance(tuicOutbound(peers, {{"udp_over_stream", true}}));
  testkit::Socks5UdpAssociation udp(instance.mixedPort, peers.udpEcho);
  for (std::size_t size : {300u, 20000u}) {
    const std::string datagram = testkit::randomText(size, unsigned(size) + 11);
    udp.send(datagram);
    EXPECT_EQ(tuicSha256(udp.receive()), tuicSha256(datagram)) << size << " bytes";
  }
  EXPECT_EQ(peers.server.uotStreams(), 1u);
  EXPECT_EQ(peers.server.datagramPackets() + peers.server.streamPackets(), 0u);
}

// Values this outbound does not run are refused by name when the traffic must go through it.
// The shared QUIC members from the configuration: the windows and the idle limit are the ones
// the server sees announced, and random payloads still go both ways over TCP and UDP.
TEST(TuicEndToEnd, TheSharedQuicMembersRun) {
  TuicPeers peers;
  testkit::LoggedInstance instance(tuicOutbound(peers, {{"stream_receive_window", "2 MB"},
                                                        {"connection_receive_window", "5MiB"},
                                                        {"idle_timeout", "40s"},
                                                        {"keep_alive_period", "15s"},
                                                        {"disable_path_mtu_discovery", true}}));
  const std::string payload = testkit::randomText(300001, 81);
  EXPECT_EQ(tuicSha256(echoTcp(instance.mixedPort, peers.tcpEcho, payload)), tuicSha256(payload));
  testkit::Socks5UdpAssociation udp(instance.mixedPort, peers.udpEcho);
  const std::string datagram = testkit::randomText(900, 82);
  udp.send(datagram);
  EXPECT_EQ(tuicSha256(udp.receive()), tuicSha256(datagram));
  EXPECT_EQ(peers.server.clientStreamWindow(), 2u << 20);
  EXPECT_EQ(peers.server.clientConnectionWindow(), 5u << 20);
  EXPECT_EQ(peers.server.clientIdleTimeout(), 40'000'000'000u);
}

TEST(TuicEndToEnd, RefusesWhatItDoesNotRun) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("congestion_control":"brutal")", "congestion_control \"brutal\" is not supported"},
      {R"("udp_relay_mode":"lossy")", "udp_relay_mode \"lossy\" is not supported"},
      {R"("udp_relay_mode":"quic","udp_over_stream":true)",
       "udp_over_stream conflicts with udp_relay_mode"},
      {R"("uuid":"not-a-uuid")", "uuid \"not-a-uuid\" is not a UUID"},
      {R"("heartbeat":"-1s")", "heartbeat cannot be negative"},
      // Accepted: they tune what this client does not have.
      {R"("initial_packet_size":1350)", ""},
      {R"("max_concurrent_streams":8)", ""},
      {R"("idle_timeout":"-1s")", "idle_timeout cannot be negative"},
      {R"("stream_receive_window":"lots")", "stream_receive_window \"lots\" is not a memory size"},
      {R"("tls":{"enabled":true,"utls":{"enabled":true}})", "tls.utls is not supported over QUIC"},
  };
  for (auto [member, message] : cases) {
    const std::string text = R"({"log":{"disabled":true},"outbounds":[{"type":"tuic","tag":"tq",)"
                             R"("server":"127.0.0.1","server_port":443,"uuid":")" +
                             std::string(kUuid) + R"(","password":"p",)" + std::string(member) +
                             R"(}],"route":{"final":"tq"}})";
    auto decoded = option::decodeOptions(text);
    ASSERT_TRUE(decoded) << member << ": " << decoded.error().message;
    if (*message == '\0') {
      // Accepted: it tunes nothing this client has; the instance builds.
      EXPECT_NO_THROW(Box::create(*decoded, {})->close()) << member;
      continue;
    }
    try {
      Box::create(*decoded, {});
      ADD_FAILURE() << "accepted: " << member;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      // Named as the outbound names itself, or by its tag where the member is refused unread.
      const std::string what = e.what();
      EXPECT_TRUE(what.find("tuic[tq]") != std::string::npos ||
                  what.find("outbound \"tq\"") != std::string::npos)
          << what;
    }
  }
}

}  // namespace
}  // namespace engine::protocol::tuic
