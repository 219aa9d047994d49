#include <gtest/gtest.h>

#include "engine/protocol/shadowsocks/shadowsocks_outbound.h"
#include "engine/testing/peers.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::shadowsocks {
namespace {

namespace asio = boost::asio;
using engine::testkit::PeerProcess;

using engine::testkit::loopback;

class SsServer : public ::testing::TestWithParam<const char*> {};

// Every classic method the Debian server speaks, TCP and UDP, against a real ss-server.
TEST_P(SsServer, CarriesTcpAndUdpThroughRealServer) {
  if (!engine::testkit::programExists("ss-server")) GTEST_SKIP() << "ss-server not installed";
  const std::string method = GetParam();
  const std::string password = "test-password-\x01";
  uint16_t port = engine::testing::freePort();
  PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                      "-m", method, "-u", "-t", "30"});
  ASSERT_TRUE(engine::testkit::waitForTcpPort(port)) << "ss-server did not start";

  asio::io_context io;
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  uint16_t udpEcho = engine::testkit::startUdpEcho(io);
  ShadowsocksSettings settings;
  settings.server = loopback(port);
  settings.method = method;
  settings.password = password;
  ShadowsocksOutbound out("ss-out", settings, std::make_shared<transport::PlainDialer>());

  std::string payload = engine::testkit::randomText(300000, 7);
  std::string echoed = engine::testkit::tcpEchoThrough(io, out, loopback(tcpEcho), payload);
  EXPECT_TRUE(echoed == payload) << "TCP payload differs (" << echoed.size() << " bytes back)";

  // UDP: a datagram to the echo server comes back tagged with the echo server's address.
  auto [reply, from] =
      engine::testkit::udpEchoThrough(io, out, loopback(udpEcho), "datagram over " + method);
  EXPECT_EQ(reply, "datagram over " + method);
  EXPECT_EQ(from, loopback(udpEcho));
}

INSTANTIATE_TEST_SUITE_P(Methods, SsServer,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(ShadowsocksOutbound, RejectsWhatItCannotRunWithClearErrors) {
  auto dialer = std::make_shared<transport::PlainDialer>();
  struct Case {
    const char* method;
    const char* password;
    const char* plugin;
    bool udpOverTcp;
    const char* message;
  } cases[] = {
      {"rc4-md5", "x", "", false, "unsupported shadowsocks method \"rc4-md5\""},
      {"aes-128-gcm", "x", "obfs-local", false,
       "shadowsocks plugin \"obfs-local\" is not supported"},
      {"aes-128-gcm", "x", "", true, "udp_over_tcp"},
      {"2022-blake3-aes-128-gcm", "not base64!", "", false, "base64 key"},
      {"2022-blake3-aes-256-gcm", "Qk7TwLm2XbVc9RzeYpNu4A==", "", false,
       "needs a 32-byte key, got 16 bytes"},
      {"aes-256-gcm", "", "", false, "password is empty"},
  };
  for (const auto& c : cases) {
    ShadowsocksSettings settings;
    settings.method = c.method;
    settings.password = c.password;
    settings.plugin = c.plugin;
    settings.udpOverTcp = c.udpOverTcp;
    try {
      ShadowsocksOutbound("o", settings, dialer);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine::protocol::shadowsocks
