// VLESS over REALITY end to end: a SOCKS5 client talks to the mixed inbound of an instance, whose
// VLESS outbound dials the in-test REALITY server; that server relays authenticated sessions to
// Debian's v2ray (a plain VLESS inbound) and everything else to a "real site" (openssl
// s_server with a certificate of its own). The vision flow's cases run against the in-test
// vision server (vision_test_server.h), behind TLS or behind the REALITY server, with inner TLS
// 1.3, inner TLS 1.2 and plain traffic through them.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/option/codec.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/protocol/vless/vless_outbound.h"
#include "engine/testing/packet_session_server.h"
#include "engine/testing/reality_server.h"
#include "engine/testing/vision_test_server.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/stack/layer_options.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/openssl_s_server.h"
#include "engine/transport/testing/test_peers.h"
#include "engine/transport/tls/tls_stream.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using engine::testkit::PeerProcess;

constexpr const char* kRealityUuid = "6a0f4c52-8e3b-4d19-a7c2-93e5b1d0f468";
constexpr const char* kRealitySite = "real.vexlane.test";
constexpr const char* kRealityShortId = "a1b2c3d4";

std::string realityHash(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

class VlessRealityEndToEnd : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  engine::testkit::TestCertificate siteCert = engine::testkit::makeCertificate(dir, kRealitySite);
  uint16_t sitePort = base::testing::freePort();
  uint16_t v2rayPort = base::testing::freePort();
  engine::testing::RealityTestServer::KeyPair keys =
      engine::testing::RealityTestServer::makeKeyPair();
  std::unique_ptr<PeerProcess> site, v2ray;
  std::unique_ptr<engine::testing::RealityTestServer> reality;

  void SetUp() override {
    if (!engine::testkit::programExists("v2ray")) GTEST_SKIP() << "v2ray not installed";
    site = std::make_unique<PeerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-www", "-accept",
                                 "127.0.0.1:" + std::to_string(sitePort), "-cert",
                                 siteCert.certPath, "-key", siteCert.keyPath},
        (dir.path() / "site.log").string());
    std::string config =
        R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
        std::to_string(v2rayPort) + R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" +
        kRealityUuid + R"("}], "decryption": "none"}}], "outbounds": [{"protocol": "freedom"}]})";
    v2ray = std::make_unique<PeerProcess>(
        std::vector<std::string>{"v2ray", "-config", dir.write("v2ray.json", config)},
        (dir.path() / "v2ray.log").string());
    ASSERT_TRUE(base::testing::waitFor([&] { return engine::testkit::tcpListening(sitePort); }));
    ASSERT_TRUE(engine::testkit::waitForTcpPort(v2rayPort));
    reality = std::make_unique<engine::testing::RealityTestServer>(
        keys.privateKey, std::vector<std::string>{kRealityShortId}, sitePort, v2rayPort);
  }

  nlohmann::json outbound(const std::string& publicKey, const std::string& shortId) const {
    return {{"type", "vless"},
            {"tag", "vl"},
            {"server", "127.0.0.1"},
            {"server_port", reality->port()},
            {"uuid", kRealityUuid},
            {"tls",
             {{"enabled", true},
              {"server_name", kRealitySite},
              {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
              {"reality", {{"enabled", true}, {"public_key", publicKey}, {"short_id", shortId}}}}}};
  }
};

TEST_F(VlessRealityEndToEnd, CarriesARandomPayloadThroughTheMixedInbound) {
  asio::io_context io;
  const uint16_t echo = engine::testkit::startTcpEcho(io);
  const uint16_t mixedPort = base::testing::freePort();
  nlohmann::json document = {
      {"log", {{"disabled", true}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
      {"outbounds", {outbound(keys.publicKey, kRealityShortId)}}};
  auto decoded = option::decodeOptions(document.dump());
  ASSERT_TRUE(decoded) << decoded.error().path << ": " << decoded.error().message;
  auto box = Box::create(*decoded, {});
  box->start();
  std::string payload(400000, '\0');
  crypto::randomBytes(std::span(reinterpret_cast<uint8_t*>(payload.data()), payload.size()));
  std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await engine::testkit::socks5Connect(mixedPort, echo);
    co_return co_await engine::testkit::echoThrough(*stream, payload);
  }());
  box->close();
  EXPECT_EQ(realityHash(echoed), realityHash(payload));
  EXPECT_EQ(reality->authenticated(), 1);
  EXPECT_EQ(reality->forwarded(), 0);
}

// A client the server does not authenticate is handed to the real site; the dial fails saying so.
TEST_F(VlessRealityEndToEnd, WrongPublicKeyOrShortIdReachesTheRealSite) {
  const std::string otherKey = engine::testing::RealityTestServer::makeKeyPair().publicKey;
  const struct {
    const char* what;
    std::string publicKey, shortId;
  } cases[] = {{"wrong public key", otherKey, kRealityShortId},
               {"wrong short id", keys.publicKey, "beef"}};
  int forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vless::VlessSettings s;
    s.server = engine::testkit::loopback(reality->port());
    s.uuid = kRealityUuid;
    s.tls.enabled = true;
    s.tls.serverName = kRealitySite;
    s.tls.utls = true;
    s.tls.fingerprint = "chrome";
    s.tls.reality = true;
    s.tls.realityPublicKey = c.publicKey;
    s.tls.realityShortId = c.shortId;
    vless::VlessOutbound out("vl", s, std::make_shared<transport::PlainDialer>());
    asio::io_context io;
    std::string error;
    try {
      engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
        adapter::Metadata md;
        co_await out.dialTcp(engine::testkit::loopback(9), md);
      }());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("reality: the server answered as the real site"), std::string::npos)
        << error;
    EXPECT_EQ(reality->forwarded(), ++forwarded);
  }
  EXPECT_EQ(reality->authenticated(), 0);
}

constexpr const char* kVisionServerName = "vision.vexlane.test";

// The vision flow end to end: a SOCKS5 client through the mixed inbound of an instance whose
// VLESS outbound (flow "xtls-rprx-vision") reaches the vision server, behind TLS or REALITY.
class VlessVisionEndToEnd : public ::testing::Test {
 protected:
  base::testing::TempDir serverDir, innerDir;
  engine::testkit::TestCertificate serverCert =
      engine::testkit::makeCertificate(serverDir, kVisionServerName);
  engine::testkit::TestCertificate innerCert =
      engine::testkit::makeCertificate(innerDir, "inner.vexlane.test");
  engine::testing::RealityTestServer::KeyPair keys =
      engine::testing::RealityTestServer::makeKeyPair();
  engine::testing::VisionSession session{kRealityUuid};
  engine::testing::VisionTlsServer tlsServer{session, serverCert.certPath, serverCert.keyPath};
  // Nothing listens on the real site's port: every client here authenticates.
  engine::testing::RealityTestServer realityServer{
      keys.privateKey, {kRealityShortId}, base::testing::freePort(), 0, [this](SSL* ssl, int fd) {
        session.serve(ssl, fd);
      }};

  nlohmann::json outbound(bool reality, const std::string& uuid,
                          const std::string& flow = "xtls-rprx-vision") const {
    nlohmann::json tls = {{"enabled", true}, {"server_name", kVisionServerName}};
    if (reality) {
      tls["server_name"] = kRealitySite;
      tls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
      tls["reality"] = {
          {"enabled", true}, {"public_key", keys.publicKey}, {"short_id", kRealityShortId}};
    } else {
      tls["certificate"] = serverCert.certPem;
    }
    return {{"type", "vless"},
            {"tag", "vl"},
            {"server", "127.0.0.1"},
            {"server_port", reality ? realityServer.port() : tlsServer.port()},
            {"uuid", uuid},
            {"flow", flow},
            {"tls", tls}};
  }

  std::unique_ptr<vless::VlessOutbound> direct(bool reality, const std::string& uuid,
                                               const std::string& flow = "xtls-rprx-vision",
                                               const std::string& packetEncoding = "") {
    auto decoded = option::decodeOptions(
        nlohmann::json{{"outbounds", {outbound(reality, uuid, flow)}}}.dump());
    if (!decoded) throw std::runtime_error(decoded.error().message);
    const auto* o = decoded->outbounds.at(0).as<option::VlessOutboundOptions>();
    vless::VlessSettings s;
    s.server = engine::testkit::loopback(reality ? realityServer.port() : tlsServer.port());
    s.uuid = uuid;
    s.flow = flow;
    s.packetEncoding = packetEncoding;
    s.tls = transport::tlsSettingsFrom(o->tls);
    return std::make_unique<vless::VlessOutbound>("vl", s,
                                                  std::make_shared<transport::PlainDialer>());
  }
};

TEST_F(VlessVisionEndToEnd, CarriesInnerTlsAndPlainTrafficBothWays) {
  const struct {
    const char* what;
    bool reality;
    int innerTls;  // 0: plain bytes; else the inner server's highest TLS version
  } cases[] = {{"tls, inner tls 1.3", false, TLS1_3_VERSION},
               {"tls, inner tls 1.2", false, TLS1_2_VERSION},
               {"tls, plain", false, 0},
               {"reality, inner tls 1.3", true, TLS1_3_VERSION},
               {"reality, inner tls 1.2", true, TLS1_2_VERSION},
               {"reality, plain", true, 0}};
  int sessions = 0, directs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    std::optional<engine::testing::InnerTlsEchoServer> innerTls;
    uint16_t target = 0;
    if (c.innerTls) {
      innerTls.emplace(innerCert.certPath, innerCert.keyPath, c.innerTls);
      target = innerTls->port();
    } else {
      target = engine::testkit::startTcpEcho(io);
    }
    const uint16_t mixedPort = base::testing::freePort();
    nlohmann::json document = {
        {"log", {{"disabled", true}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
        {"outbounds", {outbound(c.reality, kRealityUuid)}}};
    auto decoded = option::decodeOptions(document.dump());
    ASSERT_TRUE(decoded) << decoded.error().path << ": " << decoded.error().message;
    auto box = Box::create(*decoded, {});
    box->start();
    std::string payload(300000, '\0');
    crypto::randomBytes(std::span(reinterpret_cast<uint8_t*>(payload.data()), payload.size()));
    transport::TlsSettings inner;
    inner.enabled = true;
    inner.serverName = "inner.vexlane.test";
    inner.certificate = innerCert.certPem;
    auto innerConfig = std::make_shared<const transport::TlsClientConfig>(inner);
    std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await engine::testkit::socks5Connect(mixedPort, target);
      if (c.innerTls) {
        stream = co_await transport::TlsStream::connect(std::move(stream), innerConfig,
                                                        inner.serverName);
      }
      // A few exchanges of a request and its answer first (they are the first packets the
      // flow pads, and plain traffic ends its padding after them), then the bulk both ways.
      std::string back;
      for (std::size_t at = 0, n = 1000; at < 12000; at += n, n += 100) {
        back += co_await engine::testkit::echoThrough(*stream, payload.substr(at, n));
      }
      back += co_await engine::testkit::echoThrough(*stream, payload.substr(back.size()));
      co_await stream->shutdownWrite();
      co_return back;
    }());
    box->close();
    EXPECT_EQ(realityHash(echoed), realityHash(payload));
    EXPECT_EQ(session.sessions(), ++sessions);
    EXPECT_EQ(session.paddedUpstreams(), sessions);
    // The client always ends its padding itself; the server goes direct only over TLS 1.3.
    EXPECT_EQ(session.clientEnds(), sessions);
    EXPECT_EQ(session.clientDirects(), 0);
    if (c.innerTls == TLS1_3_VERSION) ++directs;
    EXPECT_TRUE(base::testing::waitFor([&] { return session.directDownstreams() == directs; }))
        << session.directDownstreams();
  }
  EXPECT_EQ(realityServer.authenticated(), 3);
  EXPECT_EQ(session.refused(), 0);
}

// A user id the server does not know: it closes the connection, and the first read fails
// naming the outbound.
TEST_F(VlessVisionEndToEnd, WrongUuidFailsNamingTheOutbound) {
  for (bool reality : {false, true}) {
    SCOPED_TRACE(reality ? "reality" : "tls");
    auto out = direct(reality, "0d6c2a4e-1f3b-4c5d-8e9f-a0b1c2d3e4f5");
    asio::io_context io;
    const uint16_t echo = engine::testkit::startTcpEcho(io);
    std::string error;
    try {
      engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
        adapter::Metadata md;
        auto stream = co_await out->dialTcp(engine::testkit::loopback(echo), md);
        char buf[64];
        co_await stream->readSome(asio::buffer(buf));
      }());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("vless[vl]: the server closed the connection without a response"),
              std::string::npos)
        << error;
  }
  EXPECT_EQ(session.refused(), 2);
  EXPECT_EQ(session.sessions(), 0);
}

// Plain UDP goes without the flow; "xtls-rprx-vision" refuses UDP to port 443 (QUIC), the
// "-udp443" flow lets it go.
TEST_F(VlessVisionEndToEnd, UdpGoesWithoutTheFlowAndPort443OnlyWithUdp443) {
  asio::io_context io;
  auto vision = direct(false, kRealityUuid);
  auto udp443 = direct(false, kRealityUuid, "xtls-rprx-vision-udp443");
  std::string error;
  try {
    engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
      adapter::Metadata md;
      co_await vision->listenPacket(engine::testkit::loopback(443), md);
    }());
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("vless[vl]: flow \"xtls-rprx-vision\" refuses UDP to port 443"),
            std::string::npos)
      << error;
  engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
    adapter::Metadata md;
    auto to443 = co_await udp443->listenPacket(engine::testkit::loopback(443), md);
    auto to53 = co_await vision->listenPacket(engine::testkit::loopback(53), md);
    EXPECT_NE(to443, nullptr);
    EXPECT_NE(to53, nullptr);
  }());
  EXPECT_TRUE(base::testing::waitFor([&] { return session.udpRequests() == 2; }));
  EXPECT_EQ(session.udpRequestsWithFlow(), 0);
}

// XUDP through the flow, behind TLS and behind REALITY: datagrams to two UDP echo peers go in
// the padded frames of one multiplexed session each; random datagrams come back whole from the
// peer they went to.
TEST_F(VlessVisionEndToEnd, CarriesXudpDatagramsBothWays) {
  asio::io_context io;
  // The multiplexed stream's server side: XUDP over plain TCP, on the test's I/O context.
  auto mux = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [mux]() -> asio::awaitable<void> {
        for (;;) {
          auto stream = std::make_shared<transport::TcpStream>(
              co_await mux->async_accept(asio::use_awaitable));
          asio::co_spawn(
              mux->get_executor(),
              [stream]() -> asio::awaitable<void> {
                try {
                  co_await engine::testkit::serveXudp(*stream);
                } catch (const std::exception&) {
                  // the client went away
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  session.relayMuxTo(mux->local_endpoint().port());
  const uint16_t echoes[2] = {engine::testkit::startUdpEcho(io), engine::testkit::startUdpEcho(io)};
  int muxes = 0;
  for (bool reality : {false, true}) {
    SCOPED_TRACE(reality ? "reality" : "tls");
    auto out = direct(reality, kRealityUuid, "xtls-rprx-vision", "xudp");
    std::string sent, received;
    engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
      adapter::Metadata md;
      auto conn = co_await out->listenPacket(engine::testkit::loopback(echoes[0]), md);
      std::string got(65536, '\0');
      for (unsigned i = 0; i < 16; ++i) {
        const auto dest = engine::testkit::loopback(echoes[i % 2]);
        std::string datagram(100 + (i * 677) % 1300, '\0');
        crypto::randomBytes(
            std::span(reinterpret_cast<uint8_t*>(datagram.data()), datagram.size()));
        co_await conn->writeTo(asio::buffer(datagram), dest);
        adapter::Socksaddr from;
        std::size_t n = co_await conn->readFrom(asio::buffer(got), from);
        EXPECT_EQ(from, dest) << "datagram " << i;
        sent += datagram;
        received += got.substr(0, n);
      }
      conn->close();
    }());
    EXPECT_EQ(realityHash(received), realityHash(sent));
    EXPECT_EQ(session.muxSessions(), ++muxes);
    EXPECT_EQ(session.paddedUpstreams(), muxes);
  }
  EXPECT_EQ(realityServer.authenticated(), 1);
  EXPECT_EQ(session.refused(), 0);
  EXPECT_EQ(session.udpRequests() + session.udpRequestsWithFlow(), 0);
}

}  // namespace
}  // namespace engine::protocol
