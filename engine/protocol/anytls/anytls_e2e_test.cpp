// The anytls outbound end to end, against the anytls server of engine/testing on loopback (with
// the test's own certificate), which carries the traffic to loopback echoes. Through the mixed
// inbound of an instance made from a configuration text: parallel streams and UDP datagrams with
// random payloads compared by SHA-256, sessions reused after being idle and closed after the
// idle time-out on a clock of the test's, and a Clash file's anytls proxies converted and run.
// Through the outbound itself: the padding of the writes as the server reads them, before and
// after the server sent its scheme, and the refusals that name their reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/testing/peers.h"
#include "engine/clash/converter.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/anytls/anytls_outbound.h"
#include "engine/protocol/testing/logged_instance.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/protocol/testing/quic_proxy_e2e.h"
#include "engine/testing/anytls_test_server.h"
#include "engine/testing/manual_clock.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::anytls {
namespace {

namespace asio = boost::asio;
using Peers = testkit::QuicProxyPeers<testkit::AnyTlsTestServer>;

constexpr const char* kServerName = "anytls.vexlane.test";
constexpr const char* kPassword = "anytls-right-password";

std::string sha(const std::string& s) { return crypto::toHex(crypto::sha256(crypto::asBytes(s))); }

testkit::AnyTlsTestServer::Options serverOptions(std::string scheme = {}) {
  testkit::AnyTlsTestServer::Options o;
  o.password = kPassword;
  if (!scheme.empty()) o.paddingScheme = std::move(scheme);
  return o;
}

nlohmann::json anyTlsOutbound(const Peers& peers,
                              nlohmann::json members = nlohmann::json::object()) {
  nlohmann::json o = {{"type", "anytls"},
                      {"tag", "at"},
                      {"server", "127.0.0.1"},
                      {"server_port", peers.server.port()},
                      {"password", kPassword},
                      {"tls",
                       {{"enabled", true},
                        {"server_name", kServerName},
                        {"certificate_path", peers.cert.certPath}}}};
  o.update(members);
  return o;
}

// Opens one SOCKS5 connection through `mixedPort` to the echo for each payload, all of them
// before any payload goes, then carries the payloads through them side by side: what came back
// on each.
std::vector<std::string> echoSideBySide(uint16_t mixedPort, uint16_t echo,
                                        const std::vector<std::string>& payloads) {
  asio::io_context client;
  return testkit::runTask(client, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<adapter::StreamPtr> streams;
    for (std::size_t i = 0; i < payloads.size(); ++i)
      streams.push_back(co_await testkit::socks5Connect(mixedPort, echo));
    std::vector<std::string> back(payloads.size());
    std::size_t done = 0;
    std::exception_ptr failure;
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            back[i] = co_await testkit::echoThrough(*streams[i], payloads[i]);
          },
          [&](std::exception_ptr e) {
            if (e && !failure) failure = e;
            ++done;
          });
    }
    while (done < payloads.size()) co_await asio::post(ex, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return back;
  }());
}

// One random payload through a connection of its own; true when it came back whole. The
// connection is closed when this returns.
bool echoOnce(uint16_t mixedPort, uint16_t echo, unsigned seed) {
  const std::string payload = testkit::randomText(200000, seed);
  return sha(echoSideBySide(mixedPort, echo, {payload}).front()) == sha(payload);
}

TEST(AnyTlsEndToEnd, ParallelStreamsAndDatagramsCarryRandomPayloads) {
  Peers peers(kServerName, serverOptions());
  testkit::LoggedInstance instance(anyTlsOutbound(peers));
  std::vector<std::string> payloads;
  for (unsigned i = 0; i < 4; ++i) payloads.push_back(testkit::randomText(400000 + i, 50 + i));
  const auto back = echoSideBySide(instance.mixedPort, peers.tcpEcho, payloads);
  for (std::size_t i = 0; i < payloads.size(); ++i)
    EXPECT_EQ(sha(back[i]), sha(payloads[i])) << "stream " << i << ": " << back[i].size();

  testkit::Socks5UdpAssociation udp(instance.mixedPort, peers.udpEcho);
  for (unsigned i = 0; i < 5; ++i) {
    const std::string datagram = testkit::randomText(1200 + i * 300, 70 + i);
    udp.send(datagram);
    EXPECT_EQ(sha(udp.receive()), sha(datagram)) << "datagram " << i;
  }

  // A stream at a time on each session: the four side by side went on four sessions.
  const auto sessions = peers.server.sessions();
  auto streams = peers.server.streamSessions();
  ASSERT_GE(streams.size(), 4u);
  std::sort(streams.begin(), streams.begin() + 4);
  EXPECT_EQ(std::vector<std::size_t>(streams.begin(), streams.begin() + 4),
            (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(base::testing::waitFor([&] {
    for (const auto& s : peers.server.sessions())
      if (!s.heartAnswered) return false;
    return true;
  })) << "a heartbeat request went unanswered";
  for (const auto& s : sessions) {
    // The server's scheme is the default the client has: it was never sent.
    EXPECT_FALSE(s.paddingSent);
    EXPECT_EQ(s.settings.at("v"), "2");
    EXPECT_EQ(s.settings.count("client"), 0u) << "a client name went without client_metadata";
  }
  EXPECT_EQ(peers.server.protocolErrors(), 0);
}

// Sessions go back to the pool when their stream ends; the next stream takes the newest; every
// check interval the sessions idle longer than the time-out are closed, oldest first, keeping the
// newest min_idle_session of them.
class AnyTlsIdleSessions : public ::testing::TestWithParam<int> {};

TEST_P(AnyTlsIdleSessions, AreReusedNewestFirstAndClosedAfterTheTimeout) {
  const int minIdle = GetParam();
  Peers peers(kServerName, serverOptions());
  engine::testing::ManualClock clock;
  // Certificates are checked as of the instance's clock, whose day this one is not: the server's
  // goes unchecked here.
  auto outbound = anyTlsOutbound(peers, {{"idle_session_check_interval", "10s"},
                                         {"idle_session_timeout", "25s"},
                                         {"min_idle_session", minIdle}});
  outbound["tls"]["insecure"] = true;
  // One I/O thread: every connection finds the sessions the earlier ones left.
  testkit::LoggedInstance instance(outbound, "warn", 1, &clock);
  auto finished = [&](int n) {
    return base::testing::waitFor([&] { return peers.server.streamsFinished() >= n; });
  };
  auto ended = [&](std::size_t session) {
    return base::testing::waitFor([&] { return peers.server.sessions().at(session).ended; });
  };
  // Two streams at once open sessions 0 and 1; both are idle once the streams end.
  const auto two = echoSideBySide(instance.mixedPort, peers.tcpEcho,
                                  {testkit::randomText(100000, 1), testkit::randomText(100001, 2)});
  EXPECT_EQ(sha(two[0]), sha(testkit::randomText(100000, 1)));
  EXPECT_EQ(sha(two[1]), sha(testkit::randomText(100001, 2)));
  ASSERT_TRUE(finished(2));
  // Idle for 20 s, two checks: both stay, and the next stream goes on the newer one.
  clock.advance(std::chrono::seconds(10));
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(echoOnce(instance.mixedPort, peers.tcpEcho, 3));
  ASSERT_TRUE(finished(3));
  // The SOCKS5 answer waits for the dial: session 0 opened before session 1.
  EXPECT_EQ(peers.server.streamSessions(), (std::vector<std::size_t>{0, 1, 1}))
      << "the third stream did not go on the newest idle session";
  constexpr std::size_t older = 0, newer = 1;
  // 30 s: session `older` has been idle past the time-out, `newer` for 10 s.
  clock.advance(std::chrono::seconds(10));
  if (minIdle < 2) {
    ASSERT_TRUE(ended(older));
  }
  // 60 s: `newer` idle for 30 s at least. Its idle time starts when the client side takes the
  // session back, which may come just after the server saw the stream end and the clock moved.
  clock.advance(std::chrono::seconds(30));
  if (minIdle < 1) {
    ASSERT_TRUE(ended(newer));
  }
  // The next stream goes on `newer` where it was kept, else on a new session.
  EXPECT_TRUE(echoOnce(instance.mixedPort, peers.tcpEcho, 4));
  const auto sessions = peers.server.sessions();
  EXPECT_EQ(peers.server.streamSessions().back(), minIdle >= 1 ? newer : 2u);
  EXPECT_EQ(sessions.size(), minIdle >= 1 ? 2u : 3u);
  EXPECT_EQ(sessions.at(older).ended, minIdle < 2);
  EXPECT_EQ(sessions.at(newer).ended, minIdle < 1);
}

INSTANTIATE_TEST_SUITE_P(MinIdle, AnyTlsIdleSessions, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Keep" + std::to_string(info.param);
                         });

// The outbound on its own, dialling the test's server through a plain dialer on `io`.
AnyTlsSettings settingsFor(const Peers& peers, const std::string& password = kPassword) {
  AnyTlsSettings s;
  s.server = testkit::loopback(peers.server.port());
  s.password = password;
  s.tls.enabled = true;
  s.tls.serverName = kServerName;
  s.tls.certificatePath = peers.cert.certPath;
  return s;
}

// Write 0 carries the padding of the scheme's piece 0 after the 34 bytes of the password hash
// and length; write 1 the settings, the opening and the destination; write 2 the first data.
// A session opened after the server sent its scheme pads by that one.
TEST(AnyTlsOutbound, PadsItsWritesByTheSchemeTheServerSent) {
  const std::string scheme = "stop=3\n0=120-120\n1=200-200\n2=300-300,c,50-50";
  auto options = serverOptions(scheme);
  options.heartbeat = false;  // its answer would be a write of its own
  Peers peers(kServerName, options);
  AnyTlsSettings s = settingsFor(peers);
  // Long enough for write 1 to need no padding frame that might not fit.
  s.client = "vexlane-test/1.0 (padding check)";
  AnyTlsOutbound out("at", s, std::make_shared<transport::PlainDialer>());
  asio::io_context io;
  const std::string first = testkit::randomText(1000, 5), second = testkit::randomText(1000, 6);
  std::string firstBack, secondBack;
  testkit::runTask(io, [&]() -> asio::awaitable<void> {
    adapter::Metadata md;
    auto a = co_await out.dialTcp(testkit::loopback(peers.tcpEcho), md);
    firstBack = co_await testkit::echoThrough(*a, first);
    // Session 0 still carries `a`: this one opens session 1.
    auto b = co_await out.dialTcp(testkit::loopback(peers.tcpEcho), md);
    secondBack = co_await testkit::echoThrough(*b, second);
  }());
  out.close();
  EXPECT_EQ(sha(firstBack), sha(first));
  EXPECT_EQ(sha(secondBack), sha(second));
  const auto sessions = peers.server.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // The default scheme: 30 bytes of padding; write 1 between 100 and 400 bytes.
  ASSERT_GE(sessions[0].reads.size(), 3u);
  EXPECT_EQ(sessions[0].reads[0], 34u + 30u);
  EXPECT_GE(sessions[0].reads[1], 100u);
  EXPECT_LE(sessions[0].reads[1], 400u);
  EXPECT_TRUE(sessions[0].paddingSent);
  EXPECT_EQ(sessions[0].settings.at("padding-md5"), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(sessions[0].settings.at("client"), "vexlane-test/1.0 (padding check)");
  // The server's: 120 bytes of padding, write 1 padded to 200, and the 1007 bytes of the first
  // data frame as 300, 50 and the rest.
  EXPECT_FALSE(sessions[1].paddingSent) << "the second session named another scheme";
  ASSERT_GE(sessions[1].reads.size(), 5u);
  EXPECT_EQ(std::vector<std::size_t>(sessions[1].reads.begin(), sessions[1].reads.begin() + 5),
            (std::vector<std::size_t>{154, 200, 300, 50, 657}));
  EXPECT_EQ(peers.server.protocolErrors(), 0);
}

TEST(AnyTlsOutbound, RefusalsNameTheirReason) {
  struct Case {
    const char* name;
    std::string password;
    std::string alert;
    bool closedPort;
    const char* message;
  };
  const Case cases[] = {
      {"wrong password", "anytls-wrong-password", "", false, "wrong password?"},
      {"alert", kPassword, "your client is too old", false,
       "anytls[at]: the server ended the session: your client is too old"},
      {"unreachable destination", kPassword, "", true, "could not connect to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = serverOptions();
    options.alert = c.alert;
    Peers peers(kServerName, options);
    AnyTlsOutbound out("at", settingsFor(peers, c.password),
                       std::make_shared<transport::PlainDialer>());
    const uint16_t destination = c.closedPort ? base::testing::freePort() : peers.tcpEcho;
    asio::io_context io;
    std::string message;
    try {
      testkit::runTask(io, [&]() -> asio::awaitable<void> {
        adapter::Metadata md;
        auto stream = co_await out.dialTcp(testkit::loopback(destination), md);
        std::string buf(64, '\0');
        co_await stream->readSome(asio::buffer(buf));
      }());
    } catch (const std::exception& e) {
      message = e.what();
    }
    out.close();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(peers.server.refused(), c.password == kPassword ? 0 : 1);
  }
}

// A Clash subscription's anytls proxies, converted, merged into a configuration and run: the
// traffic of the proxy the route names reaches the server and comes back whole.
TEST(AnyTlsEndToEnd, ClashProxiesConvertAndCarryTraffic) {
  Peers peers(kServerName, serverOptions());
  const std::string port = std::to_string(peers.server.port());
  const std::string yaml = R"(mixed-port: 7890
proxies:
  - name: "any-a"
    type: anytls
    server: 127.0.0.1
    port: )" + port + R"(
    password: ")" + kPassword +
                           R"("
    client-fingerprint: chrome
    udp: true
    idle-session-check-interval: 30
    idle-session-timeout: 30
    min-idle-session: 1
    sni: )" + kServerName + R"(
    alpn:
      - h2
      - http/1.1
    skip-cert-verify: true
  - {name: any-b, type: anytls, server: 127.0.0.1, port: )" +
                           port + R"(, password: other, servername: other.vexlane.test,
     skip-cert-verify: true}
)";
  auto converted = clash::ReadAndConvertProxies(yaml);
  ASSERT_TRUE(converted) << converted.error();
  ASSERT_EQ(converted->outbounds.size(), 2u) << ::testing::PrintToString(converted->leftOut);
  const uint16_t mixedPort = base::testing::freePort();
  nlohmann::ordered_json config = {
      {"log", {{"disabled", true}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
      {"route", {{"final", "any-a"}}}};
  auto merged = clash::MergeOutbounds(config, std::move(converted->outbounds));
  ASSERT_TRUE(merged) << merged.error();
  auto decoded = option::decodeOptions(merged->dump());
  ASSERT_TRUE(decoded) << decoded.error().path << ": " << decoded.error().message;
  auto box = Box::create(*decoded, {});
  box->start();
  const std::string payload = testkit::randomText(500000, 81);
  const auto back = echoSideBySide(mixedPort, peers.tcpEcho, {payload});
  EXPECT_EQ(sha(back.front()), sha(payload));
  {
    testkit::Socks5UdpAssociation udp(mixedPort, peers.udpEcho);
    const std::string datagram = testkit::randomText(900, 82);
    udp.send(datagram);
    EXPECT_EQ(sha(udp.receive()), sha(datagram));
  }
  box->close();
  EXPECT_EQ(peers.server.refused(), 0);
  ASSERT_FALSE(peers.server.sessions().empty());
  EXPECT_EQ(peers.server.sessions().front().settings.at("v"), "2");
}

}  // namespace
}  // namespace engine::protocol::anytls
