// End to end through the engine: a SOCKS5 client talks to the mixed inbound of an instance made
// from a configuration text (decoded, checked and built like any configuration), the router
// hands the connection to the outbound, and the outbound carries it to a real server from Debian
// started here on loopback.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/clash/converter.h"
#include "engine/option/codec.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using engine::testkit::PeerProcess;

std::string throughMixed(asio::io_context& io, const nlohmann::json& outbound, uint16_t echoPort,
                         const std::string& payload) {
  uint16_t mixedPort = base::testing::freePort();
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

// What a case's server and outbound are made from: the server's port, a directory for its files
// and, for a server speaking TLS, its certificate.
struct PeerSetup {
  uint16_t port;
  const base::testing::TempDir& dir;
  const engine::testkit::TestCertificate* cert;  // null without TLS
};

// A real server from Debian and the outbound entry that reaches it.
struct RealServer {
  const char* name;
  const char* program;
  const char* tlsName;  // the name on the server's certificate; null: no TLS
  std::vector<std::string> (*command)(const PeerSetup&);
  nlohmann::json (*outbound)(const PeerSetup&);
  std::size_t payloadBytes;
  unsigned seed;
};

const std::string kPeerUuid = "9f1c1f1e-2b52-4a7e-8f7e-0d3b8a6c5e11";

const RealServer kRealServers[] = {
    {"ShadowsocksToSsServer", "ss-server", nullptr,
     [](const PeerSetup& p) -> std::vector<std::string> {
       return {"ss-server", "-s", "127.0.0.1", "-p",         std::to_string(p.port),
               "-k",        "pw", "-m",        "aes-128-gcm"};
     },
     [](const PeerSetup& p) -> nlohmann::json {
       return {{"type", "shadowsocks"},   {"tag", "ss"},
               {"server", "127.0.0.1"},   {"server_port", p.port},
               {"method", "aes-128-gcm"}, {"password", "pw"}};
     },
     500000, 21},
    {"VmessOverWebSocketToV2ray", "v2ray", nullptr,
     [](const PeerSetup& p) -> std::vector<std::string> {
       std::string config =
           R"({"inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(p.port) +
           R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + kPeerUuid +
           R"(", "alterId": 0}]}, "streamSettings": {"network": "ws", "wsSettings": {"path": "/v"}}}],
           "outbounds": [{"protocol": "freedom"}]})";
       return {"v2ray", "-config", p.dir.write("v2ray.json", config)};
     },
     [](const PeerSetup& p) -> nlohmann::json {
       return {{"type", "vmess"},
               {"tag", "vm"},
               {"server", "127.0.0.1"},
               {"server_port", p.port},
               {"uuid", kPeerUuid},
               {"security", "auto"},
               {"transport", {{"type", "ws"}, {"path", "/v"}}}};
     },
     300000, 22},
    // The HTTP/2 transport over TLS.
    {"VlessOverHttp2TlsToV2ray", "v2ray", "h2.vexlane.test",
     [](const PeerSetup& p) -> std::vector<std::string> {
       std::string config =
           R"({"inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(p.port) +
           R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" + kPeerUuid +
           R"("}], "decryption": "none"}, "streamSettings": {"network": "http",
           "httpSettings": {"path": "/h", "host": ["h2.vexlane.test"]}, "security": "tls",
           "tlsSettings": {"certificates": [{"certificateFile": ")" +
           p.cert->certPath + R"(", "keyFile": ")" + p.cert->keyPath +
           R"("}]}}}], "outbounds": [{"protocol": "freedom"}]})";
       return {"v2ray", "-config", p.dir.write("v2ray.json", config)};
     },
     [](const PeerSetup& p) -> nlohmann::json {
       return {{"type", "vless"},
               {"tag", "vl"},
               {"server", "127.0.0.1"},
               {"server_port", p.port},
               {"uuid", kPeerUuid},
               {"tls",
                {{"enabled", true},
                 {"server_name", "h2.vexlane.test"},
                 {"certificate", p.cert->certPem}}},
               {"transport",
                {{"type", "http"},
                 {"host", "h2.vexlane.test"},
                 {"path", "/h"},
                 {"idle_timeout", "30s"}}}};
     },
     300000, 23},
    // A Clash proxy over "network: http", through the converter: the HTTP transport without TLS
    // is the HTTP/1.1 head pair of v2ray's TCP transport with the "http" header.
    {"ClashVmessOverHttpToV2rayHttpHeader", "v2ray", nullptr,
     [](const PeerSetup& p) -> std::vector<std::string> {
       std::string config =
           R"({"inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(p.port) +
           R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + kPeerUuid +
           R"(", "alterId": 0}]}, "streamSettings": {"network": "tcp", "tcpSettings": {"header":
           {"type": "http", "request": {"path": ["/obfs"], "headers": {"Host": ["a.vexlane.test",
           "b.vexlane.test"]}}, "response": {"headers": {"Content-Type": ["text/html"]}}}}}}],
           "outbounds": [{"protocol": "freedom"}]})";
       return {"v2ray", "-config", p.dir.write("v2ray.json", config)};
     },
     [](const PeerSetup& p) -> nlohmann::json {
       auto converted = clash::ConvertProxy(YAML::Load(
           "{name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(p.port) +
           ", uuid: " + kPeerUuid +
           ", cipher: auto, network: http, http-opts: {method: GET, path: [/obfs],"
           " headers: {Host: [a.vexlane.test, b.vexlane.test], Connection: [keep-alive]}}}"));
       if (!converted) throw std::runtime_error(converted.error());
       return nlohmann::json::parse(converted->dump());
     },
     300000, 25},
    {"TrojanOverTlsToTrojanServer", "trojan", "trojan.vexlane.test",
     [](const PeerSetup& p) -> std::vector<std::string> {
       std::string config = R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                            std::to_string(p.port) +
                            R"(, "remote_addr": "127.0.0.1", "remote_port": 9, "password": ["pw"],
           "log_level": 1, "ssl": {"cert": ")" +
                            p.cert->certPath + R"(", "key": ")" + p.cert->keyPath +
                            R"(", "alpn": ["http/1.1"]}})";
       return {"trojan", "-c", p.dir.write("server.json", config)};
     },
     [](const PeerSetup& p) -> nlohmann::json {
       return {{"type", "trojan"},
               {"tag", "tj"},
               {"server", "127.0.0.1"},
               {"server_port", p.port},
               {"password", "pw"},
               {"tls",
                {{"enabled", true},
                 {"server_name", "trojan.vexlane.test"},
                 {"certificate_path", p.cert->certPath},
                 {"alpn", {"http/1.1"}}}}};
     },
     200000, 24},
};

class MixedInboundEndToEnd : public ::testing::TestWithParam<RealServer> {};

TEST_P(MixedInboundEndToEnd, CarriesARandomPayloadBothWays) {
  const RealServer& s = GetParam();
  if (!engine::testkit::programExists(s.program)) GTEST_SKIP() << s.program << " not installed";
  base::testing::TempDir dir;
  std::optional<engine::testkit::TestCertificate> cert;
  if (s.tlsName) cert = engine::testkit::makeCertificate(dir, s.tlsName);
  const PeerSetup setup{base::testing::freePort(), dir, cert ? &*cert : nullptr};
  PeerProcess server(s.command(setup), (dir.path() / "server.log").string());
  ASSERT_TRUE(engine::testkit::waitForTcpPort(setup.port));
  asio::io_context io;
  uint16_t echo = engine::testkit::startTcpEcho(io);
  std::string payload = engine::testkit::randomText(s.payloadBytes, s.seed);
  EXPECT_TRUE(throughMixed(io, s.outbound(setup), echo, payload) == payload);
}

INSTANTIATE_TEST_SUITE_P(RealServers, MixedInboundEndToEnd, ::testing::ValuesIn(kRealServers),
                         [](const ::testing::TestParamInfo<RealServer>& info) {
                           return std::string(info.param.name);
                         });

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
        {"multiplex", {{"enabled", true}, {"protocol", "smux"}, {"brutal", {{"enabled", true}}}}}},
       "shadowsocks[ss]: multiplex \"brutal\" is not supported"},
      {{{"type", "vless"},
        {"tag", "vl"},
        {"server", "1.2.3.4"},
        {"server_port", 443},
        {"uuid", "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33"},
        {"flow", "xtls-rprx-origin"}},
       "vless[vl]: vless flow \"xtls-rprx-origin\" is not supported"},
      {{{"type", "trojan"},
        {"tag", "tj"},
        {"server", "1.2.3.4"},
        {"server_port", 443},
        {"password", "x"},
        {"transport", {{"type", "quic"}}}},
       "trojan[tj]: transport \"quic\" needs tls enabled"},
      {{{"type", "trojan"},
        {"tag", "tj"},
        {"server", "1.2.3.4"},
        {"server_port", 443},
        {"password", "x"},
        {"tls", {{"enabled", true}, {"reality", {{"enabled", true}, {"public_key", "k"}}}}}},
       "trojan[tj]: tls.reality.public_key is not a base64 X25519 public key"},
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
  for (std::string type : {"naive", "tor"}) {
    EXPECT_EQ(builtinRegistry().outbound(type), nullptr) << type;
  }
  const std::string later = R"({"type":"naive","tag":"nv","server":"127.0.0.1","server_port":443,)"
                            R"("password":"p"})";
  auto alone = option::decodeOptions(R"({"log":{"disabled":true},"outbounds":[)" + later + "]}");
  ASSERT_TRUE(alone) << alone.error().message;
  // Alone it would be the default route, and its traffic would go direct instead.
  try {
    Box::create(*alone, {});
    FAIL() << "the default route was left out";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("the default route"), std::string::npos) << e.what();
  }
  auto named = option::decodeOptions(R"({"log":{"disabled":true},"outbounds":[)" + later +
                                     R"(],"route":{"final":"nv"}})");
  ASSERT_TRUE(named) << named.error().message;
  try {
    Box::create(*named, {});
    FAIL() << "naive cannot run here";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("route.final names outbound \"nv\""), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("\"naive\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace engine::protocol
