// ShadowTLS end to end: a SOCKS5 client talks to the mixed inbound of an instance whose
// shadowsocks outbound dials through a "shadowtls" outbound (its detour) to the test's ShadowTLS
// server, which fronts a real TLS site (openssl s_server with a certificate made here) and
// Debian's ss-server as its data server, all on loopback. Random payloads go both ways, compared
// by SHA-256, for each version, with the shadowsocks entry naming its server or leaving it to the
// detour; a wrong password fails the dial naming the outbound.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/registry.h"
#include "engine/protocol/shadowtls/hmac_sha1.h"
#include "engine/protocol/shadowtls/shadowtls_kind.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/testing/box_config.h"
#include "engine/testing/shadowtls_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::shadowtls {
namespace {

namespace asio = boost::asio;

const std::string kSite = "stls.vexlane.test";

std::string sha256Hex(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

// The peers of one version: the TLS site, ss-server, and the ShadowTLS server in front of both.
struct Peers {
  explicit Peers(asio::io_context& io, int version, const std::string& password)
      : cert(engine::testkit::makeCertificate(dir, kSite)),
        sitePort(base::testing::freePort()),
        ssPort(base::testing::freePort()),
        site({"sh", "-c",
              "exec openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(sitePort) +
                  " -cert " + cert.certPath + " -key " + cert.keyPath +
                  // Versions 1 and 2 run on a TLS 1.2 site; version 3 needs TLS 1.3.
                  (version == 3 ? "" : " -tls1_2") + " </dev/null"},
             (dir.path() / "site.log").string()),
        ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "inner-pw", "-m",
            "aes-256-gcm", "-t", "30"},
           (dir.path() / "ss-server.log").string()),
        server(io, version, password, sitePort, ssPort) {}
  bool started() {
    return base::testing::waitForTcpPort(sitePort) && base::testing::waitForTcpPort(ssPort);
  }
  nlohmann::json shadowTlsOutbound(int version, const std::string& password) const {
    nlohmann::json out = {
        {"type", "shadowtls"},
        {"tag", "st"},
        {"server", "127.0.0.1"},
        {"server_port", server.port()},
        {"version", version},
        {"tls", {{"enabled", true}, {"server_name", kSite}, {"certificate_path", cert.certPath}}}};
    if (version >= 2) out["password"] = password;
    // Version 3 writes its own ClientHello: in a browser's shape here.
    if (version == 3) out["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "firefox"}};
    return out;
  }

  base::testing::TempDir dir;
  engine::testkit::TestCertificate cert;
  uint16_t sitePort, ssPort;
  base::testing::Process site, ss;
  engine::testkit::ShadowTlsTestServer server;
};

bool peersInstalled() {
  return base::testing::programExists("ss-server") && base::testing::programExists("openssl");
}

class ShadowTlsVersions : public ::testing::TestWithParam<int> {};

TEST_P(ShadowTlsVersions, CarryRandomPayloadsBothWaysThroughShadowsocks) {
  if (!peersInstalled()) GTEST_SKIP() << "ss-server or openssl not installed";
  const int version = GetParam();
  asio::io_context io;
  Peers peers(io, version, "stls-pw");
  ASSERT_TRUE(peers.started()) << "the site or ss-server did not start";
  const uint16_t echo = engine::testkit::startTcpEcho(io);
  const nlohmann::json ss = {{"type", "shadowsocks"},   {"tag", "ss"},
                             {"method", "aes-256-gcm"}, {"password", "inner-pw"},
                             {"network", "tcp"},        {"detour", "st"}};
  // The shadowsocks entry names its server, or (as profiles often write it) leaves the address to
  // the ShadowTLS detour that dials for it.
  const struct {
    const char* name;
    nlohmann::json server;
  } forms[] = {
      {"with its server", {{"server", "127.0.0.1"}, {"server_port", peers.ssPort}}},
      {"without a server", nlohmann::json::object()},
  };
  unsigned seed = 71;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    nlohmann::json entry = ss;
    entry.update(form.server);
    const uint16_t mixedPort = base::testing::freePort();
    nlohmann::json document = {
        {"log", {{"disabled", true}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
        {"outbounds", {entry, peers.shadowTlsOutbound(version, "stls-pw")}}};
    auto decoded = option::decodeOptions(document.dump());
    ASSERT_TRUE(decoded) << decoded.error().path << ": " << decoded.error().message;
    auto box = Box::create(*decoded, {});
    box->start();
    for (int i = 0; i < 2; ++i) {
      const std::string payload = engine::testkit::randomText(300000, seed++ + unsigned(version));
      std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
        auto stream = co_await engine::testkit::socks5Connect(mixedPort, echo);
        co_return co_await engine::testkit::echoThrough(*stream, payload);
      }());
      EXPECT_EQ(sha256Hex(echoed), sha256Hex(payload)) << echoed.size() << " bytes came back";
    }
    box->close();
  }
  EXPECT_EQ(peers.server.switched(), 4);
}

INSTANTIATE_TEST_SUITE_P(Versions, ShadowTlsVersions, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "V" + std::to_string(info.param);
                         });

// With a wrong password the server hands the client to the site. v3 finds out in the handshake
// (the site's records carry no mark), v2 when the site answers its first record with an alert;
// either way the error names the outbound.
TEST(ShadowTlsWrongPassword, FailsNamingTheOutbound) {
  if (!peersInstalled()) GTEST_SKIP() << "ss-server or openssl not installed";
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    asio::io_context io;
    Peers peers(io, version, "right-pw");
    ASSERT_TRUE(peers.started());
    BuildContext ctx;
    ctx.executor = io.get_executor();
    ctx.registry = &builtinRegistry();
    installDialers(ctx);
    auto out = makeOutbound(
        engine::testing::outboundFrom(peers.shadowTlsOutbound(version, "wrong-pw")), ctx);
    try {
      engine::testkit::tcpEchoThrough(io, *out, engine::testkit::loopback(9), "hello");
      ADD_FAILURE() << "a wrong password went through";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("shadowtls[st]: "), std::string::npos) << what;
      EXPECT_NE(what.find("wrong password"), std::string::npos) << what;
    }
    EXPECT_EQ(peers.server.switched(), 0);
    if (version == 3) {
      EXPECT_EQ(peers.server.handedToSite(), 1);
    }
  }
}

TEST(ShadowTlsOptions, RefuseWhatCannotRun) {
  asio::io_context io;
  BuildContext ctx;
  ctx.executor = io.get_executor();
  ctx.registry = &builtinRegistry();
  installDialers(ctx);
  const nlohmann::json base = {
      {"type", "shadowtls"},   {"tag", "st"},
      {"server", "127.0.0.1"}, {"server_port", 443},
      {"password", "p"},       {"tls", {{"enabled", true}, {"server_name", kSite}}}};
  struct Case {
    nlohmann::json patch;
    const char* message;
  } cases[] = {
      {{{"tls", {{"enabled", false}}}}, "shadowtls[st]: tls must be enabled"},
      {{{"version", 1}, {"tls", {{"enabled", true}, {"utls", {{"enabled", true}}}}}},
       "version 1 needs a TLS 1.2 handshake"},
      {{{"version", 1}, {"tls", {{"enabled", true}, {"min_version", "1.3"}}}},
       "version 1 needs a TLS 1.2 handshake, and tls asks for TLS 1.3"},
      {{{"version", 3},
        {"tls",
         {{"enabled", true},
          {"reality",
           {{"enabled", true}, {"public_key", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}}}}}},
       "tls.reality does not fit ShadowTLS"},
      {{{"version", 3},
        {"tls",
         {{"enabled", true}, {"ech", {{"enabled", true}, {"config_path", "/nonexistent"}}}}}},
       "tls.ech does not fit ShadowTLS"},
  };
  for (const auto& c : cases) {
    nlohmann::json entry = base;
    entry.merge_patch(c.patch);
    try {
      makeOutbound(engine::testing::outboundFrom(entry), ctx);
      ADD_FAILURE() << "accepted: " << entry.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// RFC 2202's first HMAC-SHA1 case, and a digest taken midway leaves the state running.
TEST(ShadowTlsHmac, MatchesTheKnownAnswerAndRunsOn) {
  HmacSha1 h(std::string(20, '\x0b'));
  h.update(crypto::asBytes("Hi "));
  const auto midway = h.digest();
  h.update(crypto::asBytes("There"));
  EXPECT_EQ(crypto::toHex(h.digest()), "b617318655057264e28bc0b6fb378c8ef146be00");
  HmacSha1 again(std::string(20, '\x0b'));
  again.update(crypto::asBytes("Hi "));
  EXPECT_EQ(again.digest(), midway);
  const auto peeked = again.peek4(crypto::asBytes("There"));
  EXPECT_EQ(crypto::toHex(peeked), "b6173186");
}

}  // namespace
}  // namespace engine::protocol::shadowtls
