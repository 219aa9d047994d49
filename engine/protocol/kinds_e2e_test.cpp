// End to end through the engine: a SOCKS5 client talks to the mixed inbound of an instance made
// from a configuration text (decoded, checked and built like any configuration), the router
// hands the connection to the outbound, and the outbound carries it to a real server from Debian
// started here on loopback.
#include <gtest/gtest.h>

#include "engine/box.h"
#include "engine/option/codec.h"
#include "engine/testing/peers.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using engine::testkit::PeerProcess;

std::string throughMixed(asio::io_context& io, const nlohmann::json& outbound, uint16_t echoPort,
                         const std::string& payload) {
  uint16_t mixedPort = engine::testing::freePort();
  nlohmann::json document = {
      {"log", {{"disabled", true}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
      {"outbounds", {outbound}}};
  auto decoded = option::decodeOptions(document.dump());
  if (!decoded) throw std::runtime_error(decoded.error().path + ": " + decoded.error().message);
  auto box = Box::create(*decoded, {});
  box->start();
  std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await engine::testkit::socks5Connect(mixedPort, echoPort);
    co_return co_await engine::testkit::echoThrough(*stream, payload);
  }());
  box->close();
  return echoed;
}

TEST(MixedInboundEndToEnd, ShadowsocksToSsServer) {
  if (!engine::testkit::programExists("ss-server")) GTEST_SKIP() << "ss-server not installed";
  uint16_t port = engine::testing::freePort();
  PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m",
                      "aes-128-gcm"});
  ASSERT_TRUE(engine::testkit::waitForTcpPort(port));
  asio::io_context io;
  uint16_t echo = engine::testkit::startTcpEcho(io);
  nlohmann::json out = {{"type", "shadowsocks"},   {"tag", "ss"},
                        {"server", "127.0.0.1"},   {"server_port", port},
                        {"method", "aes-128-gcm"}, {"password", "pw"}};
  std::string payload = engine::testkit::randomText(500000, 21);
  EXPECT_TRUE(throughMixed(io, out, echo, payload) == payload);
}

TEST(MixedInboundEndToEnd, VmessOverWebSocketToV2ray) {
  if (!engine::testkit::programExists("v2ray")) GTEST_SKIP() << "v2ray not installed";
  engine::testkit::TempDir dir;
  uint16_t port = engine::testing::freePort();
  const std::string uuid = "9f1c1f1e-2b52-4a7e-8f7e-0d3b8a6c5e11";
  std::string config =
      R"({"inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
      R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + uuid +
      R"(", "alterId": 0}]}, "streamSettings": {"network": "ws", "wsSettings": {"path": "/v"}}}],
      "outbounds": [{"protocol": "freedom"}]})";
  PeerProcess server({"v2ray", "-config", dir.write("v2ray.json", config)});
  ASSERT_TRUE(engine::testkit::waitForTcpPort(port));
  asio::io_context io;
  uint16_t echo = engine::testkit::startTcpEcho(io);
  nlohmann::json out = {{"type", "vmess"},
                        {"tag", "vm"},
                        {"server", "127.0.0.1"},
                        {"server_port", port},
                        {"uuid", uuid},
                        {"security", "auto"},
                        {"transport", {{"type", "ws"}, {"path", "/v"}}}};
  std::string payload = engine::testkit::randomText(300000, 22);
  EXPECT_TRUE(throughMixed(io, out, echo, payload) == payload);
}

// An entry with the HTTP/2 transport over TLS, built from its JSON like any configuration.
TEST(MixedInboundEndToEnd, VlessOverHttp2TlsToV2ray) {
  if (!engine::testkit::programExists("v2ray")) GTEST_SKIP() << "v2ray not installed";
  engine::testkit::TempDir dir;
  const std::string name = "h2.vexlane.test";
  auto cert = engine::testkit::makeCertificate(dir, name);
  uint16_t port = engine::testing::freePort();
  const std::string uuid = "9f1c1f1e-2b52-4a7e-8f7e-0d3b8a6c5e11";
  std::string config = R"({"inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
                       R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" + uuid +
                       R"("}], "decryption": "none"}, "streamSettings": {"network": "http",
      "httpSettings": {"path": "/h", "host": [")" +
                       name + R"("]}, "security": "tls", "tlsSettings": {"certificates":
      [{"certificateFile": ")" +
                       cert.certPath + R"(", "keyFile": ")" + cert.keyPath +
                       R"("}]}}}], "outbounds": [{"protocol": "freedom"}]})";
  PeerProcess server({"v2ray", "-config", dir.write("v2ray.json", config)});
  ASSERT_TRUE(engine::testkit::waitForTcpPort(port));
  asio::io_context io;
  uint16_t echo = engine::testkit::startTcpEcho(io);
  nlohmann::json out = {
      {"type", "vless"},
      {"tag", "vl"},
      {"server", "127.0.0.1"},
      {"server_port", port},
      {"uuid", uuid},
      {"tls", {{"enabled", true}, {"server_name", name}, {"certificate", cert.certPem}}},
      {"transport", {{"type", "http"}, {"host", name}, {"path", "/h"}, {"idle_timeout", "30s"}}}};
  std::string payload = engine::testkit::randomText(300000, 23);
  EXPECT_TRUE(throughMixed(io, out, echo, payload) == payload);
}

TEST(MixedInboundEndToEnd, TrojanOverTlsToTrojanServer) {
  if (!engine::testkit::programExists("trojan")) GTEST_SKIP() << "trojan not installed";
  engine::testkit::TempDir dir;
  const std::string name = "trojan.vexlane.test";
  auto cert = engine::testkit::makeCertificate(dir, name);
  uint16_t port = engine::testing::freePort();
  std::string config = R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                       std::to_string(port) +
                       R"(, "remote_addr": "127.0.0.1", "remote_port": 9, "password": ["pw"],
      "log_level": 1, "ssl": {"cert": ")" +
                       cert.certPath + R"(", "key": ")" + cert.keyPath + R"(", "alpn": ["http/1.1"]}})";
  PeerProcess server({"trojan", "-c", dir.write("server.json", config)},
                     (dir.path() / "trojan.log").string());
  ASSERT_TRUE(engine::testkit::waitForTcpPort(port));
  asio::io_context io;
  uint16_t echo = engine::testkit::startTcpEcho(io);
  nlohmann::json out = {{"type", "trojan"},
                        {"tag", "tj"},
                        {"server", "127.0.0.1"},
                        {"server_port", port},
                        {"password", "pw"},
                        {"tls",
                         {{"enabled", true},
                          {"server_name", name},
                          {"certificate_path", cert.certPath},
                          {"alpn", {"http/1.1"}}}}};
  std::string payload = engine::testkit::randomText(200000, 24);
  EXPECT_TRUE(throughMixed(io, out, echo, payload) == payload);
}

// Building outbounds through the registry: what cannot run fails naming the protocol.
TEST(EncryptedKinds, RefuseWhatCannotRunNamingIt) {
  asio::io_context io;
  BuildContext ctx;
  ctx.executor = io.get_executor();
  ctx.registry = &builtinRegistry();
  installDialers(ctx);
  struct Case {
    nlohmann::json entry;
    std::string message;
  } cases[] = {
      {{{"type", "shadowsocks"},
        {"tag", "ss"},
        {"server", "1.2.3.4"},
        {"server_port", 8388},
        {"method", "aes-128-gcm"},
        {"password", "x"},
        {"multiplex", {{"enabled", true}, {"protocol", "smux"}}}},
       "shadowsocks[ss]: multiplex \"smux\" is not supported by this engine"},
      {{{"type", "vless"},
        {"tag", "vl"},
        {"server", "1.2.3.4"},
        {"server_port", 443},
        {"uuid", "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33"},
        {"flow", "xtls-rprx-vision"}},
       "vless[vl]: vless flow \"xtls-rprx-vision\" is not supported"},
      {{{"type", "trojan"},
        {"tag", "tj"},
        {"server", "1.2.3.4"},
        {"server_port", 443},
        {"password", "x"},
        {"transport", {{"type", "quic"}}}},
       "trojan[tj]: transport \"quic\" is not supported"},
      {{{"type", "trojan"},
        {"tag", "tj"},
        {"server", "1.2.3.4"},
        {"server_port", 443},
        {"password", "x"},
        {"tls", {{"enabled", true}, {"reality", {{"enabled", true}, {"public_key", "k"}}}}}},
       "trojan[tj]: not supported: tls.reality"},
      {{{"type", "vmess"},
        {"tag", "vm"},
        {"server_port", 443},
        {"uuid", "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33"}},
       "vmess[vm]: missing server"},
  };
  for (const auto& c : cases) {
    const auto* make = ctx.registry->outbound(c.entry["type"]);
    ASSERT_NE(make, nullptr) << c.entry["type"];
    try {
      make->factory(engine::testing::outboundFrom(c.entry), ctx);
      ADD_FAILURE() << "accepted: " << c.entry.dump();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// The later protocols decode but have no factory: an instance leaves them out, and refuses to
// start only when the traffic has to go through one, naming the protocol and what names it.
TEST(EncryptedKinds, LaterProtocolsAreLeftOutNamingTheProtocol) {
  for (std::string type :
       {"hysteria", "hysteria2", "tuic", "naive", "ssh", "shadowtls", "tor", "anytls"}) {
    EXPECT_EQ(builtinRegistry().outbound(type), nullptr) << type;
  }
  const std::string hy =
      R"({"type":"hysteria2","tag":"hy","server":"127.0.0.1","server_port":443,"password":"p"})";
  auto alone = option::decodeOptions(R"({"log":{"disabled":true},"outbounds":[)" + hy + "]}");
  ASSERT_TRUE(alone) << alone.error().message;
  auto box = Box::create(*alone, {});
  EXPECT_EQ(box->outbound("hy"), nullptr);
  ASSERT_EQ(box->outbounds().size(), 1u);  // the implicit direct
  box->close();
  auto named = option::decodeOptions(R"({"log":{"disabled":true},"outbounds":[)" + hy +
                                     R"(],"route":{"final":"hy"}})");
  ASSERT_TRUE(named) << named.error().message;
  try {
    Box::create(*named, {});
    FAIL() << "hysteria2 cannot run here";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("route.final names outbound \"hy\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"hysteria2\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace engine::protocol
