// The http outbound over TLS, built from a configuration text: the CONNECT request reaches an
// HTTPS proxy with the configured server name, credentials and headers, and the tunnel carries
// the bytes.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/option/codec.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/transport/testing/test_peers.h"
#include "engine/transport/testing/tls_head_server.h"

namespace engine::protocol::http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

json httpsProxyDocument(uint16_t mixedPort, const json& outbound) {
  return {
      {"log", {{"disabled", true}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
      {"outbounds", {outbound}}};
}

TEST(HttpOutbound, ConnectsThroughAnHttpsProxyWithItsHeaders) {
  base::testing::TempDir dir;
  const std::string name = "proxy.vexlane.test";
  auto cert = engine::testkit::makeCertificate(dir, name);
  engine::testkit::TlsHeadServer proxy(cert, "HTTP/1.1 200 Connection established\r\n\r\n");
  uint16_t mixedPort = base::testing::freePort();
  json outbound = {
      {"type", "http"},
      {"tag", "up"},
      {"server", "127.0.0.1"},
      {"server_port", proxy.port()},
      {"username", "u"},
      {"password", "p"},
      {"headers", {{"X-Route", {"one", "two"}}, {"Host", "front.vexlane.test"}}},
      {"tls", {{"enabled", true}, {"server_name", name}, {"certificate_path", cert.certPath}}}};
  auto decoded = option::decodeOptions(httpsProxyDocument(mixedPort, outbound).dump());
  ASSERT_TRUE(decoded) << decoded.error().message;
  auto box = Box::create(*decoded, {});
  box->start();

  asio::io_context io;
  const std::string payload = engine::testkit::randomText(100000, 31);
  std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await engine::testkit::socks5Connect(mixedPort, 4242);
    co_return co_await engine::testkit::echoThrough(*stream, payload);
  }());
  box->close();

  EXPECT_TRUE(echoed == payload);
  EXPECT_EQ(proxy.lastServerName(), name);
  std::string head = proxy.lastHead();
  EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:4242 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nX-Route: one\r\nX-Route: two\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: front.vexlane.test\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Host: 127.0.0.1"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos) << head;
}

// A header text from the configuration never adds lines to the request.
TEST(HttpOutbound, RefusesHeadersThatWouldAddRequestLines) {
  for (json headers : {json{{"X-A", "a\r\nX-Evil: 1"}}, json{{"X A", "1"}}}) {
    json outbound = {{"type", "http"},
                     {"tag", "up"},
                     {"server", "127.0.0.1"},
                     {"server_port", 3128},
                     {"headers", headers}};
    auto decoded =
        option::decodeOptions(httpsProxyDocument(base::testing::freePort(), outbound).dump());
    ASSERT_TRUE(decoded) << decoded.error().message;
    try {
      Box::create(*decoded, {});
      ADD_FAILURE() << "accepted " << headers.dump();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("http[up]: header"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine::protocol::http
