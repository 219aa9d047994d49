// VLESS with Encrypted Client Hello end to end: a SOCKS5 client talks to the mixed inbound of an
// instance made from a configuration text, whose VLESS outbound offers ECH ("tls.ech" with the
// configuration as PEM lines or a file) to the tests' ECH server (ech_test_server.h); that
// server opens the inner hello, completes the handshake with it and relays the plaintext to
// Debian's v2ray (a plain VLESS inbound), which reaches a loopback echo. Random payloads come
// back compared by hash; a server whose key changed answers with its new configuration, which
// the outbound takes on a new connection; a server that takes no ECH fails the connection, and
// the instance's log names the outbound and says why.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/testing/logged_instance.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/testing/ech_test_server.h"
#include "engine/testing/random_payload.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using engine::testing::EchTestServer;
using engine::testkit::PeerProcess;
using nlohmann::json;

constexpr const char* kEchUuid = "5b8e2f41-7c3a-4d6e-9f10-2a4b6c8d0e13";
constexpr const char* kEchName = "ech.vexlane.test";
constexpr const char* kEchPublicName = "public.vexlane.test";

std::string echHash(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

class VlessEchEndToEnd : public ::testing::Test {
 protected:
  base::testing::TempDir dir, backendDir, publicDir;
  engine::testkit::TestCertificate backendCert =
      engine::testkit::makeCertificate(backendDir, kEchName);
  engine::testkit::TestCertificate publicCert =
      engine::testkit::makeCertificate(publicDir, kEchPublicName);
  uint16_t v2rayPort = base::testing::freePort();
  std::unique_ptr<PeerProcess> v2ray;
  asio::io_context echoIo;
  uint16_t echo = engine::testkit::startTcpEcho(echoIo);
  std::thread echoThread{[this] {
    auto guard = asio::make_work_guard(echoIo);
    echoIo.run();
  }};

  void SetUp() override {
    if (!engine::testkit::programExists("v2ray")) GTEST_SKIP() << "v2ray not installed";
    const std::string config =
        R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
        std::to_string(v2rayPort) + R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" +
        kEchUuid + R"("}], "decryption": "none"}}], "outbounds": [{"protocol": "freedom"}]})";
    v2ray = std::make_unique<PeerProcess>(
        std::vector<std::string>{"v2ray", "-config", dir.write("v2ray.json", config)},
        (dir.path() / "v2ray.log").string());
    ASSERT_TRUE(engine::testkit::waitForTcpPort(v2rayPort));
  }
  void TearDown() override {
    echoIo.stop();
    echoThread.join();
  }

  static EchTestServer::EchKey key(uint8_t id) {
    EchTestServer::ConfigSpec spec;
    spec.configId = id;
    spec.publicName = kEchPublicName;
    return EchTestServer::makeKey(spec);
  }

  EchTestServer::Options serverOptions(std::vector<EchTestServer::EchKey> keys,
                                       crypto::Bytes retryConfigs = {}) const {
    EchTestServer::Options o;
    o.backend = {backendCert.certPath, backendCert.keyPath};
    o.publicName = {publicCert.certPath, publicCert.keyPath};
    o.keys = std::move(keys);
    o.retryConfigs = std::move(retryConfigs);
    o.backendPort = v2rayPort;
    return o;
  }

  json outbound(uint16_t port, json ech) const {
    return {{"type", "vless"},
            {"tag", "vl"},
            {"server", "127.0.0.1"},
            {"server_port", port},
            {"uuid", kEchUuid},
            {"tls",
             {{"enabled", true},
              {"server_name", kEchName},
              {"certificate", backendCert.certPem + publicCert.certPem},
              {"ech", ech}}}};
  }

  // One connection through the instance's mixed inbound to the echo; the echoed payload's hash,
  // or the failure.
  std::string transfer(engine::testkit::LoggedInstance& instance, const std::string& payload,
                       std::string& failure) {
    asio::io_context client;
    try {
      return echHash(engine::testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await engine::testkit::socks5Connect(instance.mixedPort, echo);
        co_return co_await engine::testkit::echoThrough(*stream, payload);
      }()));
    } catch (const std::exception& e) {
      failure = e.what();
      return {};
    }
  }
};

TEST_F(VlessEchEndToEnd, CarriesRandomPayloadsThroughTheInnerHello) {
  const auto a = key(1), b = key(2);
  const crypto::Bytes listA = EchTestServer::configList({a.config});
  const std::string pathA = dir.write("ech.pem", [&] {
    std::string text;
    for (const auto& line : EchTestServer::pemLines(listA)) text += line + "\n";
    return text;
  }());
  const struct {
    const char* what;
    EchTestServer::Options server;
    json ech;
    int accepted, rejected;
  } cases[] = {
      {"configuration as PEM lines",
       serverOptions({a}),
       {{"enabled", true}, {"config", EchTestServer::pemLines(listA)}},
       1,
       0},
      {"configuration from a file, with the deprecated members",
       serverOptions({a}),
       {{"enabled", true},
        {"config_path", pathA},
        {"pq_signature_schemes_enabled", true},
        {"dynamic_record_sizing_disabled", true}},
       1,
       0},
      {"the server's key changed: its new configuration on a new connection",
       serverOptions({b}, EchTestServer::configList({b.config})),
       {{"enabled", true}, {"config", EchTestServer::pemLines(listA)}},
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EchTestServer server(c.server);
    engine::testkit::LoggedInstance instance(outbound(server.port(), c.ech));
    const std::string payload = engine::testing::randomBytes(400000);
    std::string failure;
    EXPECT_EQ(transfer(instance, payload, failure), echHash(payload))
        << failure << "\n"
        << server.errors() << instance.allLines();
    EXPECT_EQ(server.accepted(), c.accepted);
    EXPECT_TRUE(base::testing::waitFor([&] { return server.rejected() == c.rejected; }));
    EXPECT_FALSE(server.anyOuterHelloHolds(kEchName));
    for (const auto& name : server.outerNames()) EXPECT_EQ(name, kEchPublicName);
  }
}

TEST_F(VlessEchEndToEnd, AServerThatTakesNoEchFailsNamingTheOutbound) {
  EchTestServer server(serverOptions({}));
  const crypto::Bytes list = EchTestServer::configList({key(1).config});
  engine::testkit::LoggedInstance instance(
      outbound(server.port(), {{"enabled", true}, {"config", EchTestServer::pemLines(list)}}));
  std::string failure;
  EXPECT_EQ(transfer(instance, engine::testing::randomBytes(1000), failure), "");
  EXPECT_NE(failure, "");
  EXPECT_TRUE(base::testing::waitFor([&] {
    return !instance
                .lineWith({"vless[vl]: tls handshake: the server did not take the encrypted "
                           "ClientHello and sent no ECH configurations to retry with; not tried "
                           "without ECH"})
                .empty();
  })) << instance.allLines();
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(server.outerFinished(), 0);
}

}  // namespace
}  // namespace engine::protocol
