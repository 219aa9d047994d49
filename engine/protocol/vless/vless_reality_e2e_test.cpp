// VLESS over REALITY end to end: a SOCKS5 client talks to the mixed inbound of an instance, whose
// VLESS outbound dials the in-test REALITY server; that server relays authenticated sessions to
// Debian's v2ray (a plain VLESS inbound) and everything else to a "real site" (openssl
// s_server with a certificate of its own).
#include <gtest/gtest.h>

#include "engine/box.h"
#include "engine/option/codec.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/protocol/vless/vless_outbound.h"
#include "engine/testing/peers.h"
#include "engine/testing/reality_server.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/openssl_s_server.h"
#include "engine/transport/testing/test_peers.h"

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
  engine::testkit::TempDir dir;
  engine::testkit::TestCertificate siteCert = engine::testkit::makeCertificate(dir, kRealitySite);
  uint16_t sitePort = engine::testing::freePort();
  uint16_t v2rayPort = engine::testing::freePort();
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
    ASSERT_TRUE(engine::testing::waitFor([&] { return engine::testkit::tcpListening(sitePort); }));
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
  const uint16_t mixedPort = engine::testing::freePort();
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

}  // namespace
}  // namespace engine::protocol
