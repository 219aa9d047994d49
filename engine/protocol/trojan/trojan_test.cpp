#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/protocol/trojan/trojan_outbound.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::trojan {
namespace {

namespace asio = boost::asio;
using engine::testkit::PeerProcess;

using engine::testkit::loopback;

// Trojan over TLS, TCP and UDP, against the Debian trojan server with a test certificate.
TEST(TrojanOutbound, CarriesTcpAndUdpThroughRealServer) {
  if (!engine::testkit::programExists("trojan")) GTEST_SKIP() << "trojan not installed";
  base::testing::TempDir dir;
  auto cert = engine::testkit::makeCertificate(dir, "trojan.vexlane.test");
  uint16_t port = base::testing::freePort();
  uint16_t fallback = base::testing::freePort();
  std::string config = R"({
    "run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                       std::to_string(port) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                       std::to_string(fallback) +
                       R"(, "password": ["correct horse"], "log_level": 1,
    "ssl": {"cert": ")" +
                       cert.certPath + R"(", "key": ")" + cert.keyPath + R"(",
            "alpn": ["http/1.1"], "session_ticket": false, "reuse_session": false}
  })";
  PeerProcess server({"trojan", "-c", dir.write("server.json", config)},
                     (dir.path() / "trojan.log").string());
  ASSERT_TRUE(engine::testkit::waitForTcpPort(port)) << "trojan did not start";

  asio::io_context io;
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  uint16_t udpEcho = engine::testkit::startUdpEcho(io);
  TrojanSettings settings;
  settings.server = loopback(port);
  settings.password = "correct horse";
  settings.tls.enabled = true;
  settings.tls.serverName = "trojan.vexlane.test";
  settings.tls.certificate = cert.certPem;
  TrojanOutbound out("trojan-out", settings, std::make_shared<transport::PlainDialer>());

  std::string payload = engine::testkit::randomText(300000, 11);
  std::string echoed = engine::testkit::tcpEchoThrough(io, out, loopback(tcpEcho), payload);
  EXPECT_TRUE(echoed == payload) << "TCP payload differs (" << echoed.size() << " bytes back)";

  auto [reply, from] =
      engine::testkit::udpEchoThrough(io, out, loopback(udpEcho), "trojan datagram");
  EXPECT_EQ(reply, "trojan datagram");
  EXPECT_EQ(from, loopback(udpEcho));
}

TEST(TrojanOutbound, RefusesWhatItCannotRun) {
  auto dialer = std::make_shared<transport::PlainDialer>();
  TrojanSettings s;
  EXPECT_THROW(TrojanOutbound("t", s, dialer), std::invalid_argument);  // no password
  s.password = "x";
  s.transport.type = "quic";
  transport::TlsSettings shaped;
  shaped.enabled = true;
  shaped.utls = true;
  const std::pair<transport::TlsSettings, const char*> quicCases[] = {
      {{}, "transport \"quic\" needs tls enabled"},
      {shaped, "tls.utls is not supported over QUIC"},
  };
  for (const auto& [tls, message] : quicCases) {
    s.tls = tls;
    try {
      TrojanOutbound("t", s, dialer);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  s.tls = {};
  s.transport.type = "kcp";
  try {
    TrojanOutbound("t", s, dialer);
    ADD_FAILURE() << "kcp accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transport \"kcp\" is not supported by this engine");
  }
}

}  // namespace
}  // namespace engine::protocol::trojan
