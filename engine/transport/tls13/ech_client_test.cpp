// Encrypted Client Hello on the own client against the tests' ECH server (ech_test_server.h),
// which opens the inner hello and completes the handshake with it: random payloads through,
// compared by hash; the real server name never in an outer hello; a server that does not take
// the offer answering with other configurations (taken on a new connection), with ones that do
// not work either, or with none (the connection fails, and is not tried without ECH); and the
// settings the client refuses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <functional>

#include "base/testing/peers.h"
#include "engine/crypto/hash.h"
#include "engine/testing/ech_test_server.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/openssl_s_server.h"
#include "engine/transport/testing/test_peers.h"
#include "engine/transport/tls13/shaped_client.h"

namespace engine::transport::tls13 {
namespace {

namespace asio = boost::asio;
using crypto::Bytes;
using engine::testing::EchTestServer;
namespace hpke = crypto::hpke;

constexpr const char* kEchName = "ech.vexlane.test";
constexpr const char* kEchPublicName = "public.vexlane.test";

std::string echPayload(std::size_t n) {
  std::string s(n, '\0');
  crypto::randomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  return s;
}

std::string echSha256Hex(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

std::string echPemText(const Bytes& list) {
  std::string text;
  for (const auto& line : EchTestServer::pemLines(list)) text += line + "\n";
  return text;
}

EchTestServer::EchKey echKey(uint8_t id, std::vector<hpke::Suite> suites = {{1, 1}}) {
  EchTestServer::ConfigSpec spec;
  spec.configId = id;
  spec.publicName = kEchPublicName;
  spec.suites = std::move(suites);
  return EchTestServer::makeKey(spec);
}

// What one connection through the client saw.
struct EchOutcome {
  std::string error;
  std::string echoedHash;
  int dials = 0;
  uint16_t group = 0;
};

class EchClient : public ::testing::Test {
 protected:
  base::testing::TempDir backendDir{"ech-backend"}, publicDir{"ech-public"};
  engine::testkit::TestCertificate backendCert =
      engine::testkit::makeCertificate(backendDir, kEchName);
  engine::testkit::TestCertificate publicCert =
      engine::testkit::makeCertificate(publicDir, kEchPublicName);
  asio::io_context io;

  EchTestServer::Options serverOptions(std::vector<EchTestServer::EchKey> keys,
                                       Bytes retryConfigs = {}) const {
    EchTestServer::Options o;
    o.backend = {backendCert.certPath, backendCert.keyPath};
    o.publicName = {publicCert.certPath, publicCert.keyPath};
    o.keys = std::move(keys);
    o.retryConfigs = std::move(retryConfigs);
    return o;
  }

  // Settings that offer `list` and trust both test certificates.
  TlsSettings settings(const Bytes& list) const {
    TlsSettings s;
    s.enabled = true;
    s.serverName = kEchName;
    s.certificate = backendCert.certPem + publicCert.certPem;
    s.ech = true;
    s.echConfig = echPemText(list);
    return s;
  }

  // One connection to 127.0.0.1:port through `client` (with a redial that connects again when
  // `redial`), echoing `payload`.
  EchOutcome connect(const ShapedClient& client, uint16_t port, bool redial,
                     const std::string& payload) {
    EchOutcome o;
    auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
    auto dial = [&]() -> adapter::Task<adapter::StreamPtr> {
      ++o.dials;
      co_return std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
    };
    try {
      engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
        Redial again;
        if (redial) again = dial;
        auto tls = co_await client.connect(co_await dial(), kEchName, nullptr, again);
        o.group = tls->group();
        o.echoedHash = echSha256Hex(co_await engine::testkit::echoThrough(*tls, payload));
        co_await tls->shutdownWrite();
      }());
    } catch (const std::runtime_error& e) {
      o.error = e.what();
    }
    return o;
  }
};

TEST_F(EchClient, CarriesPayloadsOrFailsClearly) {
  const auto a = echKey(1), b = echKey(2), c = echKey(3);
  // The same config id as `a`, with another key.
  const auto aRotated = echKey(1);
  const auto sha384ChaCha = echKey(4, {{hpke::kKdfHkdfSha384, hpke::kAeadChaCha20Poly1305}});
  const auto sha512Aes256 =
      echKey(5, {{0x0009, 0x0009}, {hpke::kKdfHkdfSha512, hpke::kAeadAes256Gcm}});
  EchTestServer::ConfigSpec p256;
  p256.kemId = 0x0010;
  p256.publicName = kEchPublicName;
  const Bytes p256Config = EchTestServer::makeKey(p256).config;
  EchTestServer::ConfigSpec draft = p256;
  draft.kemId = hpke::kKemX25519HkdfSha256;
  draft.version = 0xfe0c;
  const Bytes draftConfig = EchTestServer::makeKey(draft).config;
  auto list = [](std::vector<Bytes> configs) { return EchTestServer::configList(configs); };

  struct Case {
    const char* what;
    std::vector<EchTestServer::EchKey> serverKeys;
    Bytes retryConfigs;  // what the server sends when it cannot open the payload
    bool helloRetry;
    Bytes offered;  // the client's configuration list
    bool redial;
    std::string error;  // empty: the payload comes back
    int accepted, rejected, dials;
  };
  const Case cases[] = {
      {"taken", {a}, {}, false, list({a.config}), true, "", 1, 0, 1},
      {"HKDF-SHA384 with ChaCha20-Poly1305",
       {sha384ChaCha},
       {},
       false,
       list({sha384ChaCha.config}),
       true,
       "",
       1,
       0,
       1},
      {"HKDF-SHA512 with AES-256-GCM, after a suite it cannot use",
       {sha512Aes256},
       {},
       false,
       list({sha512Aes256.config}),
       true,
       "",
       1,
       0,
       1},
      {"the first configuration it can use",
       {a},
       {},
       false,
       list({draftConfig, p256Config, a.config}),
       true,
       "",
       1,
       0,
       1},
      {"taken after a HelloRetryRequest", {a}, {}, true, list({a.config}), true, "", 1, 0, 1},
      {"rotated key: the server's new configuration on a new connection",
       {b},
       list({b.config}),
       false,
       list({a.config}),
       true,
       "",
       1,
       1,
       2},
      {"another key under the same config id",
       {aRotated},
       list({aRotated.config}),
       false,
       list({a.config}),
       true,
       "",
       1,
       1,
       2},
      {"rotated key after a HelloRetryRequest",
       {b},
       list({b.config}),
       true,
       list({a.config}),
       true,
       "",
       1,
       1,
       2},
      {"retry configurations that fail too",
       {b},
       list({c.config}),
       false,
       list({a.config}),
       true,
       "tls handshake: the server did not take the encrypted ClientHello made with the ECH "
       "configurations it sent to retry with either",
       0,
       2,
       2},
      {"retry configurations of no kind it can use",
       {b},
       list({p256Config}),
       false,
       list({a.config}),
       true,
       "tls handshake: the server did not take the encrypted ClientHello, and the server's ECH "
       "retry configuration list holds no configuration this client can use: it needs version "
       "0xfe0d, the KEM DHKEM(X25519, HKDF-SHA256), HKDF-SHA256/384/512 with AES-128-GCM, "
       "AES-256-GCM or ChaCha20-Poly1305, and a host name as the public name",
       0,
       1,
       1},
      {"a server that takes no ECH",
       {},
       {},
       false,
       list({a.config}),
       true,
       "tls handshake: the server did not take the encrypted ClientHello and sent no ECH "
       "configurations to retry with; not tried without ECH, which would send the server name "
       "in the clear",
       0,
       1,
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto options = serverOptions(k.serverKeys, k.retryConfigs);
    options.helloRetry = k.helloRetry;
    EchTestServer server(options);
    ShapedClient client(settings(k.offered));
    const std::string payload = echPayload(300000);
    EchOutcome o = connect(client, server.port(), k.redial, payload);
    EXPECT_EQ(o.error, k.error) << server.errors();
    if (k.error.empty()) {
      EXPECT_EQ(o.echoedHash, echSha256Hex(payload));
      if (k.helloRetry) {
        EXPECT_EQ(o.group, kSecp256r1);
      }
    }
    EXPECT_EQ(server.accepted(), k.accepted);
    EXPECT_TRUE(base::testing::waitFor([&] { return server.rejected() == k.rejected; }))
        << server.rejected() << " rejected; " << server.errors();
    EXPECT_EQ(o.dials, k.dials);
    // The client never finishes a handshake on the outer hello, and never names the server in it.
    EXPECT_EQ(server.outerFinished(), 0);
    for (const auto& name : server.outerNames()) EXPECT_EQ(name, kEchPublicName);
    EXPECT_FALSE(server.anyOuterHelloHolds(kEchName));
  }
}

// Without a way to dial again, the configurations a server sends go to the next connection.
TEST_F(EchClient, RetryConfigurationsServeTheNextConnection) {
  const auto a = echKey(1), b = echKey(2);
  EchTestServer server(serverOptions({b}, EchTestServer::configList({b.config})));
  ShapedClient client(settings(EchTestServer::configList({a.config})));
  EchOutcome first = connect(client, server.port(), false, "never");
  EXPECT_EQ(first.error,
            "tls handshake: the server did not take the encrypted ClientHello and sent other ECH "
            "configurations, which the next connection offers");
  const std::string payload = echPayload(100000);
  EchOutcome second = connect(client, server.port(), false, payload);
  EXPECT_EQ(second.error, "") << server.errors();
  EXPECT_EQ(second.echoedHash, echSha256Hex(payload));
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_TRUE(base::testing::waitFor([&] { return server.rejected() == 1; }));
}

// On a rejection the client checks the certificate for the public name before it believes the
// configurations the server sends.
TEST_F(EchClient, RejectionIsAuthenticatedForThePublicName) {
  const auto a = echKey(1), b = echKey(2);
  EchTestServer server(serverOptions({b}, EchTestServer::configList({b.config})));
  TlsSettings s = settings(EchTestServer::configList({a.config}));
  s.certificate = backendCert.certPem;  // the public name's certificate is not trusted
  ShapedClient client(s);
  EchOutcome o = connect(client, server.port(), true, "never");
  EXPECT_NE(o.error.find("tls handshake: certificate verify failed"), std::string::npos) << o.error;
  EXPECT_EQ(o.dials, 1);
  EXPECT_EQ(server.accepted(), 0);
}

// A TLS 1.3 server that knows nothing of ECH (openssl s_server with the public name's
// certificate) answers the outer hello; the connection fails saying so.
TEST_F(EchClient, ServerWithoutEchFailsClearly) {
  auto pki = engine::testkit::makeTestPki(publicDir, kEchPublicName);
  engine::testkit::OpensslServer server(publicDir, pki, {"-tls1_3"}, "never");
  TlsSettings s = settings(EchTestServer::configList({echKey(1).config}));
  s.certificate = pki.rootPem;
  ShapedClient client(s);
  EchOutcome o = connect(client, server.port(), true, "never");
  EXPECT_EQ(o.error,
            "tls handshake: the server did not take the encrypted ClientHello and sent no ECH "
            "configurations to retry with; not tried without ECH, which would send the server name "
            "in the clear");
  EXPECT_EQ(o.dials, 1);
}

TEST(EchSettings, RefusedNamingTheMember) {
  EchTestServer::ConfigSpec p256;
  p256.kemId = 0x0010;
  const Bytes p256List = EchTestServer::configList({EchTestServer::makeKey(p256).config});
  const struct {
    const char* what;
    std::function<void(TlsSettings&)> change;
    std::string error;
  } cases[] = {
      {"no configuration", [](TlsSettings&) {},
       "tls.ech needs config or config_path: loading the configuration from DNS is not supported"},
      {"a file that cannot be read", [](TlsSettings& s) { s.echConfigPath = "/nonexistent/ech"; },
       "tls.ech.config_path \"/nonexistent/ech\" cannot be read"},
      {"not PEM", [](TlsSettings& s) { s.echConfig = "AAAA"; },
       "tls.ech.config is not PEM text (-----BEGIN ECH CONFIGS-----)"},
      {"another PEM block",
       [](TlsSettings& s) {
         s.echConfig = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
       },
       "tls.ech.config holds a PEM block \"CERTIFICATE\", not \"ECH CONFIGS\""},
      {"not a list",
       [](TlsSettings& s) {
         s.echConfig = echPemText(Bytes{0, 9, 1});
       },
       "tls.ech.config is not an ECHConfigList (truncated)"},
      {"no usable configuration", [&](TlsSettings& s) { s.echConfig = echPemText(p256List); },
       "tls.ech.config holds no configuration this client can use: it needs version 0xfe0d, the "
       "KEM DHKEM(X25519, HKDF-SHA256), HKDF-SHA256/384/512 with AES-128-GCM, AES-256-GCM or "
       "ChaCha20-Poly1305, and a host name as the public name"},
      {"with REALITY",
       [](TlsSettings& s) {
         s.reality = true;
         s.echConfig = "x";
       },
       "tls.ech does not fit tls.reality, whose hello is its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsSettings s;
    s.enabled = true;
    s.ech = true;
    c.change(s);
    try {
      ShapedClient client(s);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace engine::transport::tls13
