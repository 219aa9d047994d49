// The hysteria outbound end to end: a SOCKS5 client talks to the mixed inbound of an instance
// made from a configuration text, whose hysteria outbound reaches the Hysteria server of
// engine/testing on loopback (with the test's own certificate), which carries the traffic to
// loopback echoes. Random payloads go both ways, compared by SHA-256: TCP from 1 byte to 3 MiB,
// and UDP datagrams from small to larger than one QUIC datagram (split and put together both
// ways), with and without obfs.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/hysteria/hysteria_outbound.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/protocol/testing/quic_proxy_e2e.h"
#include "engine/testing/hysteria_test_server.h"
#include "engine/testing/impaired_loopback.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::hysteria {
namespace {

namespace asio = boost::asio;

std::string hySha256(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

struct HyPeers : testkit::QuicProxyPeers<testkit::HysteriaTestServer> {
  explicit HyPeers(testkit::HysteriaTestServer::Options options)
      : QuicProxyPeers("hy.vexlane.test", std::move(options)) {}
};

nlohmann::json hyOutbound(const HyPeers& peers, const std::string& auth, const std::string& obfs) {
  nlohmann::json o = {{"type", "hysteria"},
                      {"tag", "hy"},
                      {"server", "127.0.0.1"},
                      {"server_port", peers.server.port()},
                      {"up", "30 Mbps"},
                      {"down_mbps", 50},
                      {"auth_str", auth},
                      {"recv_window_conn", 2097152},
                      {"recv_window", 6291456},
                      {"tls",
                       {{"enabled", true},
                        {"server_name", "hy.vexlane.test"},
                        {"certificate_path", peers.cert.certPath}}}};
  if (!obfs.empty()) o["obfs"] = obfs;
  return o;
}

// A direct outbound to the peers' server, for the cases that look at one connection.
HysteriaSettings directSettings(const HyPeers& peers, const std::string& auth,
                                const std::string& obfs) {
  HysteriaSettings s;
  s.server = testkit::loopback(peers.server.port());
  s.auth.assign(auth.begin(), auth.end());
  s.obfs = obfs;
  s.rates = {.send = 1'000'000, .receive = 2'000'000};
  s.tls.serverName = "hy.vexlane.test";
  s.tls.certificatePath = peers.cert.certPath;
  return s;
}

struct HyCase {
  const char* name;
  bool obfs;
  bool udp;
};

class HysteriaPaths : public ::testing::TestWithParam<HyCase> {};

TEST_P(HysteriaPaths, CarryRandomPayloadsBothWays) {
  const HyCase& c = GetParam();
  const std::string obfs = c.obfs ? "obfs-test-key" : "";
  HyPeers peers({.auth = "right-auth", .obfs = obfs});
  testkit::LoggedInstance instance(hyOutbound(peers, "right-auth", obfs));

  if (c.udp) {
    testkit::Socks5UdpAssociation udp(instance.mixedPort, peers.udpEcho);
    // Small, just under one datagram (not split), and one that needs many fragments.
    for (std::size_t size : {200u, 1100u, 20000u}) {
      const std::size_t fragmentsBefore = peers.server.fragmentsSeen();
      const std::string payload = testkit::randomText(size, unsigned(size));
      udp.send(payload);
      EXPECT_EQ(hySha256(udp.receive()), hySha256(payload)) << size << " bytes";
      if (size <= 1100) {
        EXPECT_EQ(peers.server.fragmentsSeen(), fragmentsBefore) << size << " bytes were split";
      } else {
        EXPECT_GT(peers.server.fragmentsSeen(), fragmentsBefore) << size << " bytes went whole";
      }
    }
  } else {
    asio::io_context client;
    for (std::size_t size : {std::size_t(1), std::size_t(70001), std::size_t(3) << 20}) {
      const std::string payload = testkit::randomText(size, unsigned(size) + 7);
      const std::string echoed = testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
        co_return co_await testkit::echoThrough(*stream, payload);
      }());
      EXPECT_EQ(hySha256(echoed), hySha256(payload))
          << size << " bytes, " << echoed.size() << " came back";
    }
  }
  // The hello told the server both rates: 30 Mbps up, 50 Mbps down, in bytes per second.
  EXPECT_EQ(peers.server.clientSendRate(), 3'750'000u);
  EXPECT_EQ(peers.server.clientReceiveRate(), 6'250'000u);
  // One connection per I/O thread the requests came in on.
  EXPECT_GT(peers.server.authAccepted(), 0u);
  EXPECT_EQ(peers.server.authRefused(), 0u);
  // The windows are the ones the record set.
  EXPECT_EQ(peers.server.clientStreamWindow(), 2097152u);
  EXPECT_EQ(peers.server.clientConnectionWindow(), 6291456u);
}

const HyCase kHyCases[] = {
    {"plain_tcp", false, false},
    {"plain_udp", false, true},
    {"obfs_tcp", true, false},
    {"obfs_udp", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, HysteriaPaths, ::testing::ValuesIn(kHyCases),
                         [](const ::testing::TestParamInfo<HyCase>& info) {
                           return std::string(info.param.name);
                         });

// The newer format's QUIC members in place of the deprecated ones: the windows as memory sizes,
// the idle limit the client announces, and no datagram past QUIC's smallest packet without path
// MTU discovery; random payloads still go both ways over TCP and UDP.
TEST(HysteriaEndToEnd, TheSharedQuicMembersRun) {
  HyPeers peers({.auth = "right-auth", .obfs = ""});
  nlohmann::json outbound = hyOutbound(peers, "right-auth", "");
  outbound.erase("recv_window_conn");
  outbound.erase("recv_window");
  outbound["stream_receive_window"] = "3 MB";
  outbound["connection_receive_window"] = "7MiB";
  outbound["idle_timeout"] = "45s";
  outbound["keep_alive_period"] = "5s";
  outbound["disable_path_mtu_discovery"] = true;
  testkit::LoggedInstance instance(outbound);

  asio::io_context client;
  const std::string payload = testkit::randomText(300001, 11);
  const std::string echoed = testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
    co_return co_await testkit::echoThrough(*stream, payload);
  }());
  EXPECT_EQ(hySha256(echoed), hySha256(payload));
  testkit::Socks5UdpAssociation udp(instance.mixedPort, peers.udpEcho);
  const std::string datagram = testkit::randomText(9000, 12);
  udp.send(datagram);
  EXPECT_EQ(hySha256(udp.receive()), hySha256(datagram));

  EXPECT_EQ(peers.server.clientStreamWindow(), 3u << 20);
  EXPECT_EQ(peers.server.clientConnectionWindow(), 7u << 20);
  EXPECT_EQ(peers.server.clientIdleTimeout(), 45'000'000'000u);
  EXPECT_LE(peers.server.largestDatagram(), 1200u);
}

// A refused hello fails the dial, naming the outbound and giving the server's message.
TEST(HysteriaEndToEnd, WrongAuthFailsNamingTheOutboundWithTheServersMessage) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    HyPeers peers({.auth = "right-auth", .obfs = ""});
    testkit::LoggedInstance instance(hyOutbound(peers, "wrong-auth", ""));
    if (udp) {
      testkit::Socks5UdpAssociation association(instance.mixedPort, peers.udpEcho);
      association.send("lost");
    } else {
      asio::io_context client;
      EXPECT_ANY_THROW(testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
        co_return co_await testkit::echoThrough(*stream, "never");
      }()));
    }
    EXPECT_TRUE(base::testing::waitFor([&] {
      return !instance
                  .lineWith({"hysteria[hy]", "authentication failed",
                             "the server said: wrong auth, go away"})
                  .empty();
    })) << instance.allLines();
    EXPECT_GT(peers.server.authRefused(), 0u);
    EXPECT_EQ(peers.server.authAccepted(), 0u);
  }
}

// With another obfs key the server cannot read a single packet: the dial ends when the
// handshake's bound passes, saying so.
TEST(HysteriaEndToEnd, WrongObfsKeyGetsNoAnswer) {
  HyPeers peers({.auth = "a", .obfs = "the-servers-key"});
  asio::io_context io;
  auto s = directSettings(peers, "a", "another-key");
  s.handshakeTimeout = std::chrono::milliseconds(1500);
  HysteriaOutbound out("hy", s, std::make_shared<transport::PlainDialer>(), nullptr);
  std::string failure;
  try {
    testkit::tcpEchoThrough(io, out, testkit::loopback(peers.tcpEcho), "never");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("hysteria[hy]: "), std::string::npos) << failure;
  EXPECT_NE(failure.find("no answer"), std::string::npos) << failure;
  EXPECT_NE(failure.find("1500 ms"), std::string::npos) << failure;
  EXPECT_NE(failure.find("wrong obfs key"), std::string::npos) << failure;
  EXPECT_EQ(peers.server.authAccepted() + peers.server.authRefused(), 0u);
  out.close();
}

// The connection of an I/O context is made again once the server dropped it (as a restart does),
// and the request that found it dead goes through on the new one.
TEST(HysteriaEndToEnd, ReconnectsWhenTheServerDroppedTheConnection) {
  HyPeers peers({.auth = "pw", .obfs = "k"});
  asio::io_context io;
  HysteriaOutbound out("hy", directSettings(peers, "pw", "k"),
                       std::make_shared<transport::PlainDialer>(), nullptr);
  const std::string first = testkit::randomText(200000, 71);
  const std::string second = testkit::randomText(200000, 72);
  EXPECT_EQ(hySha256(testkit::tcpEchoThrough(io, out, testkit::loopback(peers.tcpEcho), first)),
            hySha256(first));
  peers.server.closeConnections();
  EXPECT_EQ(hySha256(testkit::tcpEchoThrough(io, out, testkit::loopback(peers.tcpEcho), second)),
            hySha256(second));
  EXPECT_EQ(peers.server.authAccepted(), 2u);
  out.close();
}

// Without path MTU discovery no datagram grows past QUIC's smallest packet, so a packet is split
// into more fragments; closing the flow closes its stream, which ends the session at the server.
TEST(HysteriaEndToEnd, WithoutMtuDiscoveryDatagramsStaySmallAndClosingEndsTheSession) {
  HyPeers peers({.auth = "pw", .obfs = ""});
  asio::io_context io;
  auto s = directSettings(peers, "pw", "");
  s.pathMtuDiscovery = false;
  HysteriaOutbound out("hy", s, std::make_shared<transport::PlainDialer>(), nullptr);
  const std::string payload = testkit::randomText(9000, 5);
  const auto dest = testkit::loopback(peers.udpEcho);
  const std::string got = testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
    adapter::Metadata md;
    auto conn = co_await out.listenPacket(dest, md);
    co_await conn->writeTo(asio::buffer(payload), dest);
    std::string back(65536, '\0');
    adapter::Socksaddr from;
    back.resize(co_await conn->readFrom(asio::buffer(back), from));
    conn->close();
    co_return back;
  }());
  EXPECT_EQ(hySha256(got), hySha256(payload));
  EXPECT_GT(peers.server.fragmentsSeen(), 7u);
  EXPECT_LE(peers.server.largestDatagram(), 1200u);
  EXPECT_TRUE(base::testing::waitFor([&] {
    io.poll();
    return peers.server.sessionsEnded() == 1;
  }));
  out.close();
}

struct HyImpairedCase {
  const char* name;
  bool obfs;
  engine::testing::PathImpairment impairment;
};

class HysteriaImpairedPaths : public ::testing::TestWithParam<HyImpairedCase> {};

// Loss, delay, reordering and duplication between the outbound and its server, in a namespace
// the test makes: TCP arrives whole, UDP datagrams whole or not at all, and every one of them
// where the path loses nothing.
TEST_P(HysteriaImpairedPaths, CarryRandomPayloadsThroughABadPath) {
  if (auto why = engine::testing::ImpairedLoopback::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const HyImpairedCase& c = GetParam();
  const std::string obfs = c.obfs ? "obfs-test-key" : "";
  engine::testing::ImpairedLoopback path;
  ASSERT_TRUE(path.create()) << path.error();
  path.inside([&] {
    HyPeers peers({.auth = "right-auth", .obfs = obfs});
    ASSERT_EQ(path.impair(peers.server.port(), c.impairment, 4323), "") << c.impairment.describe();
    testkit::LoggedInstance instance(hyOutbound(peers, "right-auth", obfs));
    testkit::expectCarriedThroughBadPath(instance, peers.tcpEcho, peers.udpEcho,
                                         c.impairment.describe(),
                                         c.impairment.lossPercent ? 5 : 10);
  });
}

const HyImpairedCase kHyImpairedCases[] = {
    {"loss", false, {.lossPercent = 2}},
    {"reorder_duplicate", false, {.delayMs = 3, .reorderPercent = 20, .duplicatePercent = 10}},
    {"obfs_all",
     true,
     {.lossPercent = 2, .delayMs = 2, .reorderPercent = 10, .duplicatePercent = 5}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HysteriaImpairedPaths, ::testing::ValuesIn(kHyImpairedCases),
                         [](const ::testing::TestParamInfo<HyImpairedCase>& info) {
                           return std::string(info.param.name);
                         });

// With port hopping the client sends to the ports the server listens on besides its own, picking
// another each time the interval passed on the test's clock; one TCP stream and a UDP session
// go on across the hops over the same QUIC connection.
TEST(HysteriaEndToEnd, HopsPortsWithoutDroppingTheConnection) {
  HyPeers peers({.auth = "right-auth", .obfs = "obfs-test-key"});
  const std::vector<uint16_t> ports = peers.server.listenAlso(3);
  engine::testing::ManualClock hopClock;
  HysteriaSettings s = directSettings(peers, "right-auth", "obfs-test-key");
  s.hopping =
      transport::portHoppingFrom(testkit::hopPortTexts(ports), std::chrono::seconds(30), &hopClock);
  asio::io_context io;
  HysteriaOutbound out("hy", s, std::make_shared<transport::PlainDialer>(), nullptr);
  testkit::expectCarriedAcrossHops(io, out, peers, ports, hopClock);
  out.close();
}

// Members this outbound does not run, and values it cannot, are refused by name when the
// traffic must go through it.
TEST(HysteriaEndToEnd, RefusesWhatItDoesNotRun) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("up":"10 Mbps","down":"10 Mbps","hop_interval":"30s")",
       "hop_interval needs server_ports"},
      {R"("up":"10 Mbps","down":"10 Mbps","server_ports":["20000:20010"],"hop_interval":"-5s")",
       "hop_interval cannot be negative"},
      {R"("down":"10 Mbps")", "up or up_mbps is required"},
      {R"("up_mbps":10)", "down or down_mbps is required"},
      {R"("up":"10 Mbit","down":"10 Mbps")", "up \"10 Mbit\" is not a rate"},
      {R"("up":"10 Mbps","up_mbps":20,"down":"1 MBps")", "up and up_mbps disagree"},
      {R"("up_mbps":-1,"down_mbps":1)", "up_mbps cannot be negative"},
      {R"("up_mbps":1,"down_mbps":1,"auth":"cGFzcw==","auth_str":"pass")",
       "auth and auth_str are both set"},
      {R"("up_mbps":1,"down_mbps":1,"auth":"not base64!")", "auth is not base64"},
      {R"("up_mbps":1,"down_mbps":1,"recv_window":8589934592)",
       "receive windows are at most 4294967296"},
      {R"("up_mbps":1,"down_mbps":1,"stream_receive_window":"8 GB")",
       "receive windows are at most 4294967296"},
      {R"("up_mbps":1,"down_mbps":1,"recv_window_conn":1048576,"stream_receive_window":"1 MB")",
       "recv_window_conn and stream_receive_window are both set"},
      {R"("up_mbps":1,"down_mbps":1,"recv_window":1048576,"connection_receive_window":"1 MB")",
       "recv_window and connection_receive_window are both set"},
      {R"("up_mbps":1,"down_mbps":1,"connection_receive_window":"64 XB")",
       "connection_receive_window \"64 XB\" is not a memory size"},
      {R"("up_mbps":1,"down_mbps":1,"idle_timeout":"-1s")", "idle_timeout cannot be negative"},
      {R"("up_mbps":1,"down_mbps":1,"keep_alive_period":"-1s")",
       "keep_alive_period cannot be negative"},
      // Accepted: they tune what this client does not have.
      {R"("up_mbps":1,"down_mbps":1,"initial_packet_size":1350)", ""},
      {R"("up_mbps":1,"down_mbps":1,"max_concurrent_streams":8)", ""},
      {R"("up_mbps":1,"down_mbps":1,"tls":{"enabled":true,"utls":{"enabled":true}})",
       "tls.utls is not supported over QUIC"},
  };
  for (auto [members, message] : cases) {
    const std::string text =
        R"({"log":{"disabled":true},"outbounds":[{"type":"hysteria","tag":"hy",)"
        R"("server":"127.0.0.1","server_port":443,)" +
        std::string(members) + R"(}],"route":{"final":"hy"}})";
    auto decoded = option::decodeOptions(text);
    ASSERT_TRUE(decoded) << members << ": " << decoded.error().message;
    if (*message == '\0') {
      // Accepted: it tunes nothing this client has; the instance builds.
      EXPECT_NO_THROW(Box::create(*decoded, {})->close()) << members;
      continue;
    }
    try {
      Box::create(*decoded, {});
      ADD_FAILURE() << "accepted: " << members;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("outbound \"hy\""), std::string::npos) << e.what();
    }
  }
}

// The profile editor's "hysteria" template, as it inserts it, starts an instance whose traffic
// goes through it, and warns once that the up rate is not applied.
TEST(HysteriaEndToEnd, TheEditorTemplateStarts) {
  const nlohmann::json outbound = nlohmann::json::parse(
      R"({"type":"hysteria","tag":"hysteria-out","server":"127.0.0.1","server_port":1080,
          "up":"100 Mbps","up_mbps":100,"down":"100 Mbps","down_mbps":100,"obfs":"moonpath",
          "auth":"","auth_str":"lanterns","recv_window_conn":0,"recv_window":0,
          "disable_mtu_discovery":false,"tls":{"enabled":true}})");
  testkit::LoggedInstance instance(outbound);
  EXPECT_NE(instance.lineWith({"hysteria[hysteria-out]", "up rate is not applied"}), "")
      << instance.allLines();
}

}  // namespace
}  // namespace engine::protocol::hysteria
