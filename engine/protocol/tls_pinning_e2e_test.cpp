// Pinned server keys ("certificate_public_key_sha256") end to end: a SOCKS5 client talks to the
// mixed inbound of an instance made from a configuration text whose outbound pins the key of the
// server it reaches, on each TLS path the engine has: OpenSSL's client and the own TLS 1.3 client
// (trojan to the Debian trojan server), and QUIC's (hysteria2 to the tests' Hysteria2 server). The
// outbound trusts no certificate otherwise: the pin alone lets the connection through, with a
// random payload compared by hash; a pin of another key refuses it, insecure or not, and the
// instance's log names the outbound. The same holds for a pin of the whole certificate, given as
// a Clash file's "fingerprint" and run as the converter writes it.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/peers.h"
#include "engine/clash/converter.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/testing/logged_instance.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/protocol/testing/quic_proxy_e2e.h"
#include "engine/testing/hysteria2_test_server.h"
#include "engine/testing/random_payload.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::string pinHashHex(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

// The Debian trojan server with a certificate for trojan.vexlane.test, and a TCP echo on a
// thread of its own.
struct PinTrojanPeer {
  PinTrojanPeer()
      : cert(engine::testkit::makeCertificate(dir, "trojan.vexlane.test")),
        port(base::testing::freePort()),
        tcpEcho(engine::testkit::startTcpEcho(io)),
        thread_([this] {
          auto guard = asio::make_work_guard(io);
          io.run();
        }) {
    const std::string config =
        R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
        std::to_string(port) +
        R"(, "remote_addr": "127.0.0.1", "remote_port": 9, "password": ["pw"],
        "log_level": 1, "ssl": {"cert": ")" +
        cert.certPath + R"(", "key": ")" + cert.keyPath + R"(", "alpn": ["http/1.1"]}})";
    server.emplace(std::vector<std::string>{"trojan", "-c", dir.write("server.json", config)},
                   (dir.path() / "trojan.log").string());
  }
  ~PinTrojanPeer() {
    io.stop();
    thread_.join();
  }
  asio::io_context io;
  base::testing::TempDir dir;
  engine::testkit::TestCertificate cert;
  uint16_t port;
  uint16_t tcpEcho;
  std::optional<engine::testkit::PeerProcess> server;

 private:
  std::thread thread_;
};

using PinHy2Peers = engine::testkit::QuicProxyPeers<engine::testkit::Hysteria2TestServer>;

enum class PinPath { kOpenssl, kOwnClient, kQuic };
enum class PinSet { kServers, kOtherThenServers, kOther };
// What is pinned: the key, in the engine's format, or the whole certificate, in a Clash file.
enum class PinKind { kKey, kClashCertificate };

struct PinCase {
  const char* name;
  PinPath path;
  PinSet pins;
  bool insecure;
  bool passes;
  PinKind kind = PinKind::kKey;
};

const PinCase kPinCases[] = {
    {"openssl_servers_key", PinPath::kOpenssl, PinSet::kServers, false, true},
    {"openssl_second_of_two", PinPath::kOpenssl, PinSet::kOtherThenServers, false, true},
    {"openssl_other_key", PinPath::kOpenssl, PinSet::kOther, false, false},
    {"openssl_other_key_insecure", PinPath::kOpenssl, PinSet::kOther, true, false},
    {"own_client_servers_key", PinPath::kOwnClient, PinSet::kServers, false, true},
    {"own_client_second_of_two", PinPath::kOwnClient, PinSet::kOtherThenServers, false, true},
    {"own_client_other_key", PinPath::kOwnClient, PinSet::kOther, false, false},
    {"own_client_other_key_insecure", PinPath::kOwnClient, PinSet::kOther, true, false},
    {"quic_servers_key", PinPath::kQuic, PinSet::kServers, false, true},
    {"quic_second_of_two", PinPath::kQuic, PinSet::kOtherThenServers, false, true},
    {"quic_other_key", PinPath::kQuic, PinSet::kOther, false, false},
    {"quic_other_key_insecure", PinPath::kQuic, PinSet::kOther, true, false},
    {"clash_openssl_servers_certificate", PinPath::kOpenssl, PinSet::kServers, false, true,
     PinKind::kClashCertificate},
    {"clash_openssl_other_certificate_insecure", PinPath::kOpenssl, PinSet::kOther, true, false,
     PinKind::kClashCertificate},
    {"clash_own_client_servers_certificate", PinPath::kOwnClient, PinSet::kServers, false, true,
     PinKind::kClashCertificate},
    {"clash_own_client_other_certificate", PinPath::kOwnClient, PinSet::kOther, false, false,
     PinKind::kClashCertificate},
    {"clash_quic_servers_certificate", PinPath::kQuic, PinSet::kServers, false, true,
     PinKind::kClashCertificate},
    {"clash_quic_other_certificate_insecure", PinPath::kQuic, PinSet::kOther, true, false,
     PinKind::kClashCertificate},
};

// The outbound the converter makes of a Clash file whose one proxy pins `pin`, the whole
// certificate's SHA-256.
json clashPinnedOutbound(const PinCase& c, uint16_t port, const std::string& pin) {
  std::string proxy =
      c.path == PinPath::kQuic
          ? "{name: pinned, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) +
                ", password: pw, down: 50, sni: hy2.vexlane.test"
          : "{name: pinned, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
                ", password: pw, sni: trojan.vexlane.test, alpn: [http/1.1]";
  if (c.path == PinPath::kOwnClient) proxy += ", client-fingerprint: chrome";
  if (c.insecure) proxy += ", skip-cert-verify: true";
  proxy += ", fingerprint: \"" + pin + "\"}";
  auto converted = clash::ReadAndConvertProxies("proxies:\n  - " + proxy + "\n");
  if (!converted || converted->outbounds.size() != 1) {
    throw std::runtime_error(
        "the Clash proxy did not convert: " +
        (converted ? ::testing::PrintToString(converted->leftOut) : converted.error()));
  }
  return json::parse(converted->outbounds[0].dump());
}

class PinnedKeyPaths : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinnedKeyPaths, PassOnlyThePinnedKeyNamingTheOutboundOtherwise) {
  const PinCase& c = GetParam();
  const bool quic = c.path == PinPath::kQuic;
  if (!quic && !engine::testkit::programExists("trojan")) GTEST_SKIP() << "trojan not installed";
  std::optional<PinTrojanPeer> trojan;
  std::optional<PinHy2Peers> hy2;
  if (quic) {
    hy2.emplace("hy2.vexlane.test", engine::testkit::Hysteria2TestServer::Options{"pw", ""});
  } else {
    trojan.emplace();
    ASSERT_TRUE(engine::testkit::waitForTcpPort(trojan->port)) << "trojan did not start";
  }
  const bool certificate = c.kind == PinKind::kClashCertificate;
  auto pinOf = certificate ? engine::testkit::certificatePin : engine::testkit::publicKeyPin;
  const std::string serverPin = pinOf(quic ? hy2->cert.certPem : trojan->cert.certPem);
  // A certificate made the same way for the same name: only the key and the certificate differ.
  base::testing::TempDir otherDir;
  const std::string otherPin = pinOf(
      engine::testkit::makeCertificate(otherDir, quic ? "hy2.vexlane.test" : "trojan.vexlane.test")
          .certPem);
  json pins = c.pins == PinSet::kServers            ? json{serverPin}
              : c.pins == PinSet::kOtherThenServers ? json{otherPin, serverPin}
                                                    : json{otherPin};
  json tls = {{"enabled", true}, {"certificate_public_key_sha256", pins}};
  if (c.insecure) tls["insecure"] = true;
  json outbound;
  if (quic) {
    tls["server_name"] = "hy2.vexlane.test";
    outbound = {{"type", "hysteria2"},
                {"tag", "pinned"},
                {"server", "127.0.0.1"},
                {"server_port", hy2->server.port()},
                {"password", "pw"},
                {"down_mbps", 50},
                {"tls", tls}};
  } else {
    tls["server_name"] = "trojan.vexlane.test";
    tls["alpn"] = {"http/1.1"};
    if (c.path == PinPath::kOwnClient) tls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    outbound = {{"type", "trojan"},      {"tag", "pinned"},
                {"server", "127.0.0.1"}, {"server_port", trojan->port},
                {"password", "pw"},      {"tls", tls}};
  }
  if (certificate) {
    outbound = clashPinnedOutbound(c, quic ? hy2->server.port() : trojan->port,
                                   c.pins == PinSet::kServers ? serverPin : otherPin);
  }
  engine::testkit::LoggedInstance instance(outbound);
  const uint16_t echo = quic ? hy2->tcpEcho : trojan->tcpEcho;
  const std::string payload = engine::testing::randomBytes(200000);
  std::string echoed, failure;
  asio::io_context client;
  try {
    echoed = engine::testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await engine::testkit::socks5Connect(instance.mixedPort, echo);
      co_return co_await engine::testkit::echoThrough(*stream, payload);
    }());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (c.passes) {
    EXPECT_EQ(failure, "") << instance.allLines();
    EXPECT_EQ(pinHashHex(echoed), pinHashHex(payload)) << echoed.size() << " bytes came back";
    return;
  }
  EXPECT_NE(failure, "") << "a pin of another key carried " << echoed.size() << " bytes";
  const std::string named = quic ? "hysteria2[pinned]: " : "trojan[pinned]: tls handshake: ";
  EXPECT_TRUE(base::testing::waitFor([&] {
    return !instance
                .lineWith({named, certificate
                                      ? "the server's certificate matches no pinned certificate"
                                      : "the server's public key matches no pinned key"})
                .empty();
  })) << instance.allLines();
  if (quic) {
    EXPECT_EQ(hy2->server.authAccepted(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PinnedKeyPaths, ::testing::ValuesIn(kPinCases),
                         [](const ::testing::TestParamInfo<PinCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace engine::protocol
