// The hysteria2 outbound end to end: a SOCKS5 client talks to the mixed inbound of an instance
// made from a configuration text, whose hysteria2 outbound reaches the Hysteria2 server of
// engine/testing on loopback (with the test's own certificate), which carries the traffic to
// loopback echoes. Random payloads go both ways, compared by SHA-256: 1 MiB over TCP, and UDP
// datagrams larger than one QUIC datagram (split and put together both ways).
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/clash/converter.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/hysteria2/hysteria2_outbound.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/protocol/testing/quic_proxy_e2e.h"
#include "engine/testing/hysteria2_test_server.h"
#include "engine/testing/impaired_loopback.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/stack/layer_options.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::hysteria2 {
namespace {

namespace asio = boost::asio;

std::string hy2Sha256(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

// The server and the echoes behind it, on a thread of their own.
struct Hy2Peers : testkit::QuicProxyPeers<testkit::Hysteria2TestServer> {
  explicit Hy2Peers(testkit::Hysteria2TestServer::Options options)
      : QuicProxyPeers("hy2.vexlane.test", std::move(options)) {}
};
using Hy2Instance = testkit::LoggedInstance;

nlohmann::json hy2Outbound(const Hy2Peers& peers, const std::string& password,
                           const std::string& salamander, bool trustCertificate = true) {
  nlohmann::json tls = {{"enabled", true}, {"server_name", "hy2.vexlane.test"}};
  if (trustCertificate) tls["certificate_path"] = peers.cert.certPath;
  nlohmann::json o = {{"type", "hysteria2"},
                      {"tag", "hy"},
                      {"server", "127.0.0.1"},
                      {"server_port", peers.server.port()},
                      {"password", password},
                      {"down_mbps", 50},
                      {"tls", tls}};
  if (!salamander.empty()) o["obfs"] = {{"type", "salamander"}, {"password", salamander}};
  return o;
}

using Hy2UdpAssociation = testkit::Socks5UdpAssociation;

struct Hy2Case {
  const char* name;
  bool salamander;
  bool rightPassword;
  bool udp;
};

class Hysteria2Paths : public ::testing::TestWithParam<Hy2Case> {};

TEST_P(Hysteria2Paths, CarryRandomPayloadsOrFailNamingTheOutbound) {
  const Hy2Case& c = GetParam();
  const std::string salamander = c.salamander ? "salamander-test-key" : "";
  Hy2Peers peers({.password = "right-password", .salamander = salamander});
  Hy2Instance instance(
      hy2Outbound(peers, c.rightPassword ? "right-password" : "wrong-password", salamander));

  if (c.udp) {
    Hy2UdpAssociation udp(instance.mixedPort, peers.udpEcho);
    if (!c.rightPassword) {
      udp.send("lost");
      EXPECT_TRUE(base::testing::waitFor([&] {
        return !instance.lineWith({"hysteria2[hy]", "authentication failed"}).empty();
      })) << instance.allLines();
      EXPECT_EQ(peers.server.authAccepted(), 0u);
      return;
    }
    // One that fits in a datagram, then two that need several, each back whole.
    for (std::size_t size : {300u, 3000u, 20000u}) {
      const std::string payload = testkit::randomText(size, unsigned(size));
      udp.send(payload);
      EXPECT_EQ(hy2Sha256(udp.receive()), hy2Sha256(payload)) << size << " bytes";
    }
    return;
  }

  asio::io_context client;
  const std::string payload = testkit::randomText(1 << 20, 61);
  std::string echoed;
  std::string failure;
  try {
    echoed = testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
      co_return co_await testkit::echoThrough(*stream, payload);
    }());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!c.rightPassword) {
    EXPECT_FALSE(failure.empty()) << "a wrong password carried " << echoed.size() << " bytes";
    EXPECT_TRUE(base::testing::waitFor([&] {
      return !instance.lineWith({"hysteria2[hy]", "authentication failed"}).empty();
    })) << instance.allLines();
    EXPECT_GT(peers.server.authRefused(), 0u);
    EXPECT_EQ(peers.server.authAccepted(), 0u);
    return;
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(hy2Sha256(echoed), hy2Sha256(payload)) << echoed.size() << " bytes came back";
}

const Hy2Case kHy2Cases[] = {
    {"plain_tcp", false, true, false},
    {"plain_udp", false, true, true},
    {"plain_wrong_tcp", false, false, false},
    {"plain_wrong_udp", false, false, true},
    {"salamander_tcp", true, true, false},
    {"salamander_udp", true, true, true},
    {"salamander_wrong_tcp", true, false, false},
    {"salamander_wrong_udp", true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Hysteria2Paths, ::testing::ValuesIn(kHy2Cases),
                         [](const ::testing::TestParamInfo<Hy2Case>& info) {
                           return std::string(info.param.name);
                         });

struct Hy2ImpairedCase {
  const char* name;
  bool salamander;
  engine::testing::PathImpairment impairment;
};

class Hysteria2ImpairedPaths : public ::testing::TestWithParam<Hy2ImpairedCase> {};

// Loss, delay, reordering and duplication between the outbound and its server, in a namespace
// the test makes: TCP arrives whole, UDP datagrams whole or not at all, and every one of them
// where the path loses nothing.
TEST_P(Hysteria2ImpairedPaths, CarryRandomPayloadsThroughABadPath) {
  if (auto why = engine::testing::ImpairedLoopback::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const Hy2ImpairedCase& c = GetParam();
  const std::string salamander = c.salamander ? "salamander-test-key" : "";
  engine::testing::ImpairedLoopback path;
  ASSERT_TRUE(path.create()) << path.error();
  path.inside([&] {
    Hy2Peers peers({.password = "pw", .salamander = salamander});
    ASSERT_EQ(path.impair(peers.server.port(), c.impairment, 4322), "") << c.impairment.describe();
    Hy2Instance instance(hy2Outbound(peers, "pw", salamander));
    testkit::expectCarriedThroughBadPath(instance, peers.tcpEcho, peers.udpEcho,
                                         c.impairment.describe(),
                                         c.impairment.lossPercent ? 5 : 10);
  });
}

const Hy2ImpairedCase kHy2ImpairedCases[] = {
    {"loss", false, {.lossPercent = 2}},
    {"reorder_duplicate", false, {.delayMs = 3, .reorderPercent = 20, .duplicatePercent = 10}},
    {"salamander_all",
     true,
     {.lossPercent = 2, .delayMs = 2, .reorderPercent = 10, .duplicatePercent = 5}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Hysteria2ImpairedPaths, ::testing::ValuesIn(kHy2ImpairedCases),
                         [](const ::testing::TestParamInfo<Hy2ImpairedCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Hysteria2EndToEnd, UnknownCertificateFailsTheHandshakeNamingTheOutbound) {
  Hy2Peers peers({.password = "pw", .salamander = ""});
  Hy2Instance instance(hy2Outbound(peers, "pw", "", /*trustCertificate=*/false));
  asio::io_context client;
  EXPECT_ANY_THROW(testkit::runTask(client, [&]() -> asio::awaitable<void> {
    auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
    co_await testkit::echoThrough(*stream, "never");
  }()));
  EXPECT_TRUE(base::testing::waitFor([&] {
    return !instance.lineWith({"hysteria2[hy]", "quic handshake"}).empty();
  })) << instance.allLines();
  EXPECT_EQ(peers.server.authAccepted(), 0u);
}

// The connection of an I/O context is made again once the server dropped it (as a restart does),
// and the request that found it dead goes through on the new one.
TEST(Hysteria2EndToEnd, ReconnectsWhenTheServerDroppedTheConnection) {
  Hy2Peers peers({.password = "pw", .salamander = ""});
  asio::io_context io;
  Hysteria2Settings s;
  s.server = testkit::loopback(peers.server.port());
  s.password = "pw";
  s.tls.serverName = "hy2.vexlane.test";
  s.tls.certificatePath = peers.cert.certPath;
  Hysteria2Outbound out("hy", s, std::make_shared<transport::PlainDialer>(), nullptr);
  const std::string first = testkit::randomText(200000, 71);
  const std::string second = testkit::randomText(200000, 72);
  EXPECT_EQ(hy2Sha256(testkit::tcpEchoThrough(io, out, testkit::loopback(peers.tcpEcho), first)),
            hy2Sha256(first));
  peers.server.closeConnections();
  EXPECT_EQ(hy2Sha256(testkit::tcpEchoThrough(io, out, testkit::loopback(peers.tcpEcho), second)),
            hy2Sha256(second));
  EXPECT_EQ(peers.server.authAccepted(), 2u);
  out.close();
}

// With port hopping the client sends to the ports the server listens on besides its own, picking
// another each time the interval passed on the test's clock; one TCP stream and a UDP session
// go on across the hops over the same QUIC connection.
TEST(Hysteria2EndToEnd, HopsPortsWithoutDroppingTheConnection) {
  Hy2Peers peers({.password = "pw", .salamander = "salamander-test-key"});
  const std::vector<uint16_t> ports = peers.server.listenAlso(3);
  engine::testing::ManualClock hopClock;
  Hysteria2Settings s;
  s.server = testkit::loopback(peers.server.port());
  s.hopping =
      transport::portHoppingFrom(testkit::hopPortTexts(ports), std::chrono::seconds(30), &hopClock);
  s.password = "pw";
  s.salamanderPassword = "salamander-test-key";
  s.tls.serverName = "hy2.vexlane.test";
  s.tls.certificatePath = peers.cert.certPath;
  asio::io_context io;
  Hysteria2Outbound out("hy", s, std::make_shared<transport::PlainDialer>(), nullptr);

  testkit::expectCarriedAcrossHops(io, out, peers, ports, hopClock);
  out.close();
}

// A Clash proxy that hops ("ports" without "port", and "hop-interval"), through the converter and
// the engine's decoder: the outbound's hopping is the one those members give, over the ports the
// proxy lists (joined by "," and "/"), each hop due after the proxy's interval.
TEST(Hysteria2EndToEnd, HopsOverTheClashProxysPorts) {
  Hy2Peers peers({.password = "pw", .salamander = "salamander-test-key"});
  const std::vector<uint16_t> ports = peers.server.listenAlso(3);
  const std::string list = std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "/" +
                           std::to_string(ports[2]) + "-" + std::to_string(ports[2]);
  auto converted = engine::clash::ConvertProxy(YAML::Load(
      "{name: hop, type: hysteria2, server: 127.0.0.1, ports: \"" + list +
      "\", hop-interval: 30, password: pw, obfs: salamander, obfs-password: salamander-test-key,"
      " sni: hy2.vexlane.test}"));
  ASSERT_TRUE(converted) << converted.error();
  (*converted)["tls"]["certificate_path"] = peers.cert.certPath;
  auto entry = option::decodeOutbound(*converted);
  ASSERT_TRUE(entry) << entry.error().message;
  const auto* o = entry->as<option::Hysteria2OutboundOptions>();
  ASSERT_NE(o, nullptr);
  engine::testing::ManualClock hopClock;
  Hysteria2Settings s;
  s.server = testkit::loopback(peers.server.port());
  s.hopping =
      transport::portHoppingFrom(o->serverPorts, o->hopInterval, &hopClock, o->hopIntervalMax);
  EXPECT_EQ(s.hopping.interval, std::chrono::seconds(30));
  s.password = o->password;
  s.salamanderPassword = o->obfs.password;
  s.tls = transport::tlsSettingsFrom(o->tls);
  asio::io_context io;
  Hysteria2Outbound out("hop", s, std::make_shared<transport::PlainDialer>(), nullptr);

  testkit::expectCarriedAcrossHops(io, out, peers, ports, hopClock);
  out.close();
}

// "server_ports" of the configuration: the traffic goes to those ports, not to "server_port".
TEST(Hysteria2EndToEnd, SendsToTheServerPortsOfTheConfiguration) {
  Hy2Peers peers({.password = "pw", .salamander = ""});
  const std::vector<uint16_t> ports = peers.server.listenAlso(2);
  nlohmann::json outbound = hy2Outbound(peers, "pw", "");
  outbound["server_ports"] = testkit::hopPortTexts(ports);
  outbound["hop_interval"] = "10s";
  Hy2Instance instance(outbound);
  asio::io_context client;
  const std::string payload = testkit::randomText(200000, 62);
  const std::string echoed = testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
    co_return co_await testkit::echoThrough(*stream, payload);
  }());
  EXPECT_EQ(hy2Sha256(echoed), hy2Sha256(payload));
  EXPECT_EQ(peers.server.packetsOn(peers.server.port()), 0u);
  EXPECT_GT(peers.server.packetsOn(ports[0]) + peers.server.packetsOn(ports[1]), 0u);
}

// The shared QUIC members, port hopping with a longest interval and the browser imitation
// switched off, all from the configuration: the windows and the idle limit are the ones the
// server sees announced, no datagram grows past QUIC's smallest packet without path MTU
// discovery, the traffic goes to the hopping ports, and random payloads go both ways over TCP
// and UDP.
TEST(Hysteria2EndToEnd, TheSharedQuicMembersRun) {
  Hy2Peers peers({.password = "pw", .salamander = ""});
  const std::vector<uint16_t> ports = peers.server.listenAlso(2);
  nlohmann::json outbound = hy2Outbound(peers, "pw", "");
  outbound["server_ports"] = testkit::hopPortTexts(ports);
  outbound["hop_interval"] = "10s";
  outbound["hop_interval_max"] = "40s";
  outbound["stream_receive_window"] = "3 MB";
  outbound["connection_receive_window"] = "7MiB";
  outbound["idle_timeout"] = "45s";
  outbound["keep_alive_period"] = "5s";
  outbound["disable_path_mtu_discovery"] = true;
  outbound["disable_chrome_parrot"] = true;
  Hy2Instance instance(outbound);

  asio::io_context client;
  const std::string payload = testkit::randomText(300001, 63);
  const std::string echoed = testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
    co_return co_await testkit::echoThrough(*stream, payload);
  }());
  EXPECT_EQ(hy2Sha256(echoed), hy2Sha256(payload));
  Hy2UdpAssociation udp(instance.mixedPort, peers.udpEcho);
  const std::string datagram = testkit::randomText(9000, 64);
  udp.send(datagram);
  EXPECT_EQ(hy2Sha256(udp.receive()), hy2Sha256(datagram));

  EXPECT_EQ(peers.server.clientStreamWindow(), 3u << 20);
  EXPECT_EQ(peers.server.clientConnectionWindow(), 7u << 20);
  EXPECT_EQ(peers.server.clientIdleTimeout(), 45'000'000'000u);
  EXPECT_GT(peers.server.largestDatagram(), 0u);
  EXPECT_LE(peers.server.largestDatagram(), 1200u);
  EXPECT_EQ(peers.server.packetsOn(peers.server.port()), 0u);
  EXPECT_GT(peers.server.packetsOn(ports[0]) + peers.server.packetsOn(ports[1]), 0u);
}

// Members this outbound does not run are refused by name when the traffic must go through it;
// those that only tune what it does not have ("" below) are accepted.
TEST(Hysteria2EndToEnd, RefusesWhatItDoesNotRun) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("hop_interval":"30s")", "hop_interval needs server_ports"},
      {R"("server_ports":["0:20010"])", "server_ports \"0:20010\" is not a port or a port range"},
      {R"("brutal_debug":true)", ""},
      {R"("hop_interval_max":"30s")", "hop_interval_max needs server_ports"},
      {R"("server_ports":["20000:20010"],"hop_interval":"30s","hop_interval_max":"10s")",
       "hop_interval_max (10000 ms) is shorter than hop_interval (30000 ms)"},
      {R"("bbr_profile":"aggressive")", ""},
      {R"("realm":{"server_url":"https://realm.vexlane.test","realm_id":"r"})",
       "not supported: realm"},
      {R"("initial_packet_size":1350)", ""},
      {R"("max_concurrent_streams":8)", ""},
      {R"("stream_receive_window":"8 GB")", "receive windows are at most 4294967296"},
      {R"("connection_receive_window":"64 XB")",
       "connection_receive_window \"64 XB\" is not a memory size"},
      {R"("keep_alive_period":"-1s")", "keep_alive_period cannot be negative"},
      {R"("obfs":{"type":"salamander","password":"x","min_packet_size":100})", ""},
      {R"("obfs":{"type":"gecko","password":"x"})", "obfs.type \"gecko\" is not supported"},
      {R"("obfs":{"type":"salamander"})", "obfs.password is empty"},
      {R"("tls":{"enabled":true,"utls":{"enabled":true}})", "tls.utls is not supported over QUIC"},
      {R"("tls":{"enabled":true,"ech":{"enabled":true,"config_path":"/nonexistent"}})",
       "tls.ech is not supported over QUIC"},
  };
  for (auto [member, message] : cases) {
    const std::string text =
        R"({"log":{"disabled":true},"outbounds":[{"type":"hysteria2","tag":"hy",)"
        R"("server":"127.0.0.1","server_port":443,"password":"p",)" +
        std::string(member) + R"(}],"route":{"final":"hy"}})";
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
    }
  }
}

}  // namespace
}  // namespace engine::protocol::hysteria2
