// The shadowsocks plugins end to end: a SOCKS5 client talks to the mixed inbound of an instance
// whose shadowsocks outbound runs the plugin inside the engine, to Debian's plugin server
// (simple-obfs' obfs-server in HTTP and TLS mode, shadowsocks-v2ray-plugin in server mode) in
// front of ss-server, all on loopback; random payloads go both ways, compared by SHA-256.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/shadowsocks/plugin.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::shadowsocks {
namespace {

namespace asio = boost::asio;

std::string pluginSha256(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

struct PluginPeerSetup {
  uint16_t pluginPort, ssPort;
  const engine::testkit::TestCertificate* cert;  // null without TLS
};

struct PluginPeer {
  const char* name;
  const char* program;
  const char* tlsName;  // the certificate's name; null: no TLS
  std::vector<std::string> (*command)(const PluginPeerSetup&);
  const char* plugin;
  std::string (*options)(const PluginPeerSetup&);
};

// simple-obfs' server in `mode` in front of ss-server.
std::vector<std::string> obfsServer(const PluginPeerSetup& p, const char* mode) {
  return {"obfs-server",
          "-s",
          "127.0.0.1",
          "-p",
          std::to_string(p.pluginPort),
          "--obfs",
          mode,
          "-r",
          "127.0.0.1:" + std::to_string(p.ssPort)};
}

const PluginPeer kPluginPeers[] = {
    {"ObfsHttp", "obfs-server", nullptr,
     [](const PluginPeerSetup& p) { return obfsServer(p, "http"); }, "obfs-local",
     [](const PluginPeerSetup&) -> std::string { return "obfs=http;obfs-host=obfs.vexlane.test"; }},
    {"ObfsTls", "obfs-server", nullptr,
     [](const PluginPeerSetup& p) { return obfsServer(p, "tls"); }, "obfs-local",
     [](const PluginPeerSetup&) -> std::string { return "obfs=tls;obfs-host=tls.vexlane.test"; }},
    {"V2rayPluginWebSocket", "ss-v2ray-plugin", nullptr,
     [](const PluginPeerSetup& p) -> std::vector<std::string> {
       return {"ss-v2ray-plugin", "-server",
               "-localAddr",      "127.0.0.1",
               "-localPort",      std::to_string(p.pluginPort),
               "-remoteAddr",     "127.0.0.1",
               "-remotePort",     std::to_string(p.ssPort),
               "-host",           "ws.vexlane.test",
               "-path",           "/ss-ws",
               "-loglevel",       "none"};
     },
     "v2ray-plugin",
     [](const PluginPeerSetup&) -> std::string { return "host=ws.vexlane.test;path=/ss-ws"; }},
    {"V2rayPluginWebSocketTls", "ss-v2ray-plugin", "wss.vexlane.test",
     [](const PluginPeerSetup& p) -> std::vector<std::string> {
       return {"ss-v2ray-plugin",
               "-server",
               "-localAddr",
               "127.0.0.1",
               "-localPort",
               std::to_string(p.pluginPort),
               "-remoteAddr",
               "127.0.0.1",
               "-remotePort",
               std::to_string(p.ssPort),
               "-host",
               "wss.vexlane.test",
               "-path",
               "/tls-ws",
               "-tls",
               "-cert",
               p.cert->certPath,
               "-key",
               p.cert->keyPath,
               "-loglevel",
               "none"};
     },
     "v2ray-plugin",
     [](const PluginPeerSetup& p) -> std::string {
       return "tls;host=wss.vexlane.test;path=/tls-ws;mux=4;cert=" + p.cert->certPath;
     }},
};

class ShadowsocksPluginPeers : public ::testing::TestWithParam<PluginPeer> {};

TEST_P(ShadowsocksPluginPeers, CarryRandomPayloadsBothWays) {
  const PluginPeer& peer = GetParam();
  for (const char* program : {"ss-server", peer.program}) {
    if (!base::testing::programExists(program)) GTEST_SKIP() << program << " not installed";
  }
  base::testing::TempDir dir;
  std::optional<engine::testkit::TestCertificate> cert;
  if (peer.tlsName) cert = engine::testkit::makeCertificate(dir, peer.tlsName);
  const PluginPeerSetup setup{base::testing::freePort(), base::testing::freePort(),
                              cert ? &*cert : nullptr};
  base::testing::Process ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(setup.ssPort),
                             "-k", "plugin-pw", "-m", "aes-256-gcm", "-t", "30"},
                            (dir.path() / "ss-server.log").string());
  base::testing::Process plugin(peer.command(setup), (dir.path() / "plugin.log").string());
  ASSERT_TRUE(base::testing::waitForTcpPort(setup.ssPort)) << "ss-server did not start";
  ASSERT_TRUE(base::testing::waitForTcpPort(setup.pluginPort)) << peer.program << " did not start";

  const uint16_t mixedPort = base::testing::freePort();
  nlohmann::json document = {
      {"log", {{"disabled", true}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
      {"outbounds",
       {{{"type", "shadowsocks"},
         {"tag", "ss-plugin"},
         {"server", "127.0.0.1"},
         {"server_port", setup.pluginPort},
         {"method", "aes-256-gcm"},
         {"password", "plugin-pw"},
         {"network", "tcp"},
         {"plugin", peer.plugin},
         {"plugin_opts", peer.options(setup)}}}}};
  auto decoded = option::decodeOptions(document.dump());
  ASSERT_TRUE(decoded) << decoded.error().path << ": " << decoded.error().message;
  auto box = Box::create(*decoded, {});
  box->start();
  asio::io_context io;
  const uint16_t echo = engine::testkit::startTcpEcho(io);
  // Two connections: each opens with its own plugin handshake.
  for (unsigned seed : {51u, 52u}) {
    const std::string payload = engine::testkit::randomText(300000, seed);
    std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await engine::testkit::socks5Connect(mixedPort, echo);
      co_return co_await engine::testkit::echoThrough(*stream, payload);
    }());
    EXPECT_EQ(pluginSha256(echoed), pluginSha256(payload)) << echoed.size() << " bytes came back";
  }
  box->close();
}

INSTANTIATE_TEST_SUITE_P(Plugins, ShadowsocksPluginPeers, ::testing::ValuesIn(kPluginPeers),
                         [](const ::testing::TestParamInfo<PluginPeer>& info) {
                           return std::string(info.param.name);
                         });

TEST(ShadowsocksPluginOptions, ParseEscapesAndRefuseWhatCannotRun) {
  auto o = parsePluginOptions("obfs=http;obfs-host=a\\;b\\=c;tls;path=/x\\\\y");
  EXPECT_EQ(o, (std::map<std::string, std::string>{
                   {"obfs", "http"}, {"obfs-host", "a;b=c"}, {"tls", ""}, {"path", "/x\\y"}}));
  EXPECT_TRUE(parsePluginOptions("").empty());
  struct Case {
    const char* plugin;
    const char* options;
    const char* message;
  } cases[] = {
      {"obfs-local", "obfs=quic", "plugin obfs-local mode \"quic\" is not supported"},
      {"obfs-local", "obfs=tls;obfs-uri=/x", "option \"obfs-uri\" is not supported"},
      {"obfs-local", "obfs=http;failover=1.2.3.4", "option \"failover\" is not supported"},
      {"v2ray-plugin", "mode=quic;host=h", "plugin v2ray-plugin mode \"quic\" is not supported"},
      {"v2ray-plugin", "=x", "plugin option with an empty name"},
      {"v2ray-plugin", "mux=yes", "mux must be a count, got \"yes\""},
      {"simple-obfs", "", "shadowsocks plugin \"simple-obfs\" is not supported"},
  };
  for (const auto& c : cases) {
    try {
      makePlugin(c.plugin, c.options);
      ADD_FAILURE() << "accepted: " << c.plugin << " " << c.options;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine::protocol::shadowsocks
