// VMess and VLESS over TCP, TLS, WebSocket, HTTP/2, HTTP/1.1 and QUIC against the Debian v2ray,
// run as a server with a configuration this test writes. The "http" transport without TLS is
// v2ray's TCP transport with its "http" header: one HTTP/1.1 request head and one response head,
// then the protocol's bytes. That v2ray has no gRPC transport, so the gRPC cases
// put an in-test gRPC server in front of its plain TCP inbound: it unwraps the client's gun stream
// and relays the bytes, so v2ray still does the protocol's side.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/protocol/vless/vless_outbound.h"
#include "engine/protocol/vmess/vmess_outbound.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/h2_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using engine::testkit::PeerProcess;

constexpr const char* kUuid = "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33";
constexpr const char* kName = "v2ray.vexlane.test";

using engine::testkit::loopback;

// Whether something (the v2ray QUIC inbound) listens on UDP 127.0.0.1:port.
bool udpPortTaken(uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::v4());
  boost::system::error_code ec;
  probe.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return ec == asio::error::address_in_use;
}

struct Case {
  const char* protocol;  // "vmess" or "vless"
  // "tcp", "tls", "ws", "ws-tls", "http", "h2-tls", "grpc", "grpc-tls", "quic-tls"
  const char* layer;
  const char* security;  // vmess only
};

class V2rayPeer : public ::testing::TestWithParam<Case> {
 protected:
  base::testing::TempDir dir;
  engine::testkit::TestCertificate cert = engine::testkit::makeCertificate(dir, kName);
  uint16_t port = base::testing::freePort();
  std::unique_ptr<PeerProcess> server;

  bool tls() const { return std::string(GetParam().layer).find("tls") != std::string::npos; }
  bool ws() const { return std::string(GetParam().layer).rfind("ws", 0) == 0; }
  bool h2() const { return std::string(GetParam().layer).rfind("h2", 0) == 0; }
  bool http1() const { return std::string(GetParam().layer) == "http"; }
  bool grpc() const { return std::string(GetParam().layer).rfind("grpc", 0) == 0; }
  bool quic() const { return std::string(GetParam().layer).rfind("quic", 0) == 0; }
  // v2ray itself runs TLS unless the in-test gRPC server in front of it does.
  bool serverTls() const { return tls() && !grpc(); }

  // The in-test gRPC server relaying to v2ray, for the gRPC cases.
  std::unique_ptr<engine::testkit::H2TestServer> grpcFront(asio::io_context& io) {
    if (!grpc()) return nullptr;
    auto front = tls() ? std::make_unique<engine::testkit::H2TestServer>(
                             io, engine::testkit::H2TestServer::Mode::kForward, true, cert.certPath,
                             cert.keyPath)
                       : std::make_unique<engine::testkit::H2TestServer>(
                             io, engine::testkit::H2TestServer::Mode::kForward, true);
    front->setForwardPort(port);
    return front;
  }

  void SetUp() override {
    if (!engine::testkit::programExists("v2ray")) GTEST_SKIP() << "v2ray not installed";
    std::string p = GetParam().protocol;
    std::string settings =
        p == "vmess"
            ? R"({"clients": [{"id": ")" + std::string(kUuid) + R"(", "alterId": 0}]})"
            : R"({"clients": [{"id": ")" + std::string(kUuid) + R"("}], "decryption": "none"})";
    std::string network = ws() ? "ws" : h2() ? "http" : quic() ? "quic" : "tcp";
    std::string stream = R"({"network": ")" + network + "\"";
    if (ws()) {
      stream += R"(, "wsSettings": {"path": "/tunnel"})";
    }
    if (h2()) {
      stream +=
          R"(, "httpSettings": {"path": "/h2tunnel", "host": [")" + std::string(kName) + R"("]})";
    }
    if (http1()) {
      stream += R"(, "tcpSettings": {"header": {"type": "http", "request": {"path": ["/obfs"],
          "headers": {"Host": [")" +
                std::string(kName) + R"("]}}}})";
    }
    if (quic()) {
      stream += R"(, "quicSettings": {"security": "none", "header": {"type": "none"}})";
    }
    if (serverTls()) {
      // Over QUIC v2ray takes the ALPN of its TLS settings ("h2" and "http/1.1" unless they name
      // others); the quic cases have it offer "h3", the client's default there.
      stream += R"(, "security": "tls", "tlsSettings": {)" +
                std::string(quic() ? R"("alpn": ["h3"], )" : "") +
                R"("certificates": [{"certificateFile": ")" + cert.certPath + R"(", "keyFile": ")" +
                cert.keyPath + R"("}]})";
    }
    stream += "}";
    std::string config =
        R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
        std::to_string(port) + R"(, "protocol": ")" + p + R"(", "settings": )" + settings +
        R"(, "streamSettings": )" + stream + R"(}], "outbounds": [{"protocol": "freedom"}]})";
    server = std::make_unique<PeerProcess>(
        std::vector<std::string>{"v2ray", "-config", dir.write("server.json", config)},
        (dir.path() / "v2ray.log").string());
    if (quic()) {
      ASSERT_TRUE(base::testing::waitFor([&] { return udpPortTaken(port); }))
          << "v2ray did not start";
    } else {
      ASSERT_TRUE(engine::testkit::waitForTcpPort(port)) << "v2ray did not start";
    }
  }

  std::unique_ptr<adapter::Outbound> outbound(uint16_t serverPort) {
    transport::TlsSettings t;
    t.enabled = tls();
    t.serverName = kName;
    t.certificate = cert.certPem;
    transport::TransportSettings tr;
    if (ws()) {
      tr.type = "ws";
      tr.path = "/tunnel";
    }
    if (h2()) {
      tr.type = "http";
      tr.path = "/h2tunnel";
      tr.hosts = {kName};
    }
    if (http1()) {
      tr.type = "http";
      tr.path = "/obfs";
      tr.hosts = {kName};
      tr.headers = {{"User-Agent", "Mozilla/5.0"}, {"Connection", "keep-alive"}};
    }
    if (grpc()) {
      tr.type = "grpc";
      tr.serviceName = "vexlane.Tunnel";
    }
    if (quic()) tr.type = "quic";
    auto dialer = std::make_shared<transport::PlainDialer>();
    if (std::string(GetParam().protocol) == "vmess") {
      vmess::VmessSettings s;
      s.server = loopback(serverPort);
      s.uuid = kUuid;
      s.security = GetParam().security;
      s.tls = t;
      s.transport = tr;
      return std::make_unique<vmess::VmessOutbound>("vmess-out", s, dialer);
    }
    vless::VlessSettings s;
    s.server = loopback(serverPort);
    s.uuid = kUuid;
    s.tls = t;
    s.transport = tr;
    return std::make_unique<vless::VlessOutbound>("vless-out", s, dialer);
  }
};

TEST_P(V2rayPeer, CarriesTcpAndUdp) {
  asio::io_context io;
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  uint16_t udpEcho = engine::testkit::startUdpEcho(io);
  auto front = grpcFront(io);
  auto out = outbound(front ? front->port() : port);
  std::string payload = engine::testkit::randomText(200000, 5);
  std::string echoed = engine::testkit::tcpEchoThrough(io, *out, loopback(tcpEcho), payload);
  EXPECT_TRUE(echoed == payload) << "TCP payload differs (" << echoed.size() << " bytes back)";

  auto [reply, from] =
      engine::testkit::udpEchoThrough(io, *out, loopback(udpEcho), "udp through v2ray");
  EXPECT_EQ(reply, "udp through v2ray");
  EXPECT_EQ(from, loopback(udpEcho));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, V2rayPeer,
    ::testing::Values(Case{"vmess", "tcp", "aes-128-gcm"},
                      Case{"vmess", "tcp", "chacha20-poly1305"}, Case{"vmess", "tcp", "none"},
                      Case{"vmess", "tls", "auto"}, Case{"vmess", "ws", "auto"},
                      Case{"vmess", "ws-tls", "aes-128-gcm"}, Case{"vless", "tcp", ""},
                      Case{"vless", "tls", ""}, Case{"vless", "ws-tls", ""},
                      Case{"vmess", "h2-tls", "aes-128-gcm"}, Case{"vless", "h2-tls", ""},
                      Case{"vmess", "http", "chacha20-poly1305"}, Case{"vless", "http", ""},
                      Case{"vmess", "grpc-tls", "auto"}, Case{"vless", "grpc", ""},
                      Case{"vmess", "quic-tls", "aes-128-gcm"}, Case{"vless", "quic-tls", ""}),
    [](const auto& info) {
      std::string n =
          std::string(info.param.protocol) + "_" + info.param.layer + "_" + info.param.security;
      for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(VmessVlessSettings, RefuseWhatCannotRun) {
  auto dialer = std::make_shared<transport::PlainDialer>();
  auto expectError = [](auto make, const std::string& message) {
    try {
      make();
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  };
  vmess::VmessSettings vm;
  vm.uuid = kUuid;
  vm.security = "zero";
  expectError([&] { vmess::VmessOutbound("v", vm, dialer); }, "security \"zero\" is not supported");
  vm.security = "auto";
  vm.alterId = -1;
  expectError([&] { vmess::VmessOutbound("v", vm, dialer); }, "alter_id must not be negative");
  vm.alterId = 0;
  vm.uuid = "";
  expectError([&] { vmess::VmessOutbound("v", vm, dialer); }, "vmess uuid is empty");
  vless::VlessSettings vl;
  vl.uuid = kUuid;
  vl.flow = "xtls-rprx-origin";
  expectError([&] { vless::VlessOutbound("v", vl, dialer); },
              "vless flow \"xtls-rprx-origin\" is not supported");
  vl.flow = "xtls-rprx-vision";
  expectError([&] { vless::VlessOutbound("v", vl, dialer); },
              "vless flow \"xtls-rprx-vision\" needs tls (or reality)");
  vl.tls.enabled = true;
  vl.transport.type = "ws";
  expectError([&] { vless::VlessOutbound("v", vl, dialer); },
              "vless flow \"xtls-rprx-vision\" runs over TCP only, not transport \"ws\"");
  vl.transport.type = "";
  vl.tls.enabled = false;
  vl.flow = "";
  vl.tls.enabled = true;
  vl.tls.reality = true;
  expectError([&] { vless::VlessOutbound("v", vl, dialer); },
              "tls.reality.public_key is not a base64 X25519 public key");
}

}  // namespace
}  // namespace engine::protocol
