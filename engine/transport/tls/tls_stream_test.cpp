#include "engine/transport/tls/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <cstring>
#include <functional>

#include "engine/crypto/hash.h"
#include "engine/testing/manual_clock.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::transport {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

constexpr const char* kName = "tls.vexlane.test";

// What the in-test TLS server saw of one connection.
struct Seen {
  std::string sni;
  int version = 0;
  std::size_t firstRecordLen = 0;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  engine::testkit::TestCertificate cert = engine::testkit::makeCertificate(dir, kName);
  asio::io_context io;
  ssl::context serverCtx{ssl::context::tls_server};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  Seen seen;

  void SetUp() override {
    serverCtx.use_certificate_chain_file(cert.certPath);
    serverCtx.use_private_key_file(cert.keyPath, ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        serverCtx.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
          // Picks "h2" when offered.
          for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
            if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
              *out = in + i + 1;
              *outlen = 2;
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    // Echoing server connections; each records SNI, version and the first record's length.
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(sock)), asio::detached);
          }
        },
        asio::detached);
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    {
      co_await sock.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      uint8_t head[5] = {};
      ::recv(sock.native_handle(), head, 5, MSG_PEEK | MSG_WAITALL);
      seen.firstRecordLen = std::size_t(head[3]) << 8 | head[4];
      ssl::stream<tcp::socket> s(std::move(sock), serverCtx);
      boost::system::error_code ec;
      co_await s.async_handshake(ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
      seen.sni = sni ? sni : "";
      seen.version = SSL_version(s.native_handle());
      char buf[4096];
      for (;;) {
        std::size_t n = co_await s.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        co_await asio::async_write(s, asio::buffer(buf, n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
  }

  // Connects with `settings` and echoes one message; returns the negotiated ALPN.
  std::string roundTrip(TlsSettings settings, const std::string& dialName = kName) {
    auto config = std::make_shared<const TlsClientConfig>(std::move(settings));
    uint16_t port = acceptor.local_endpoint().port();
    return engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
      auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
      auto tls = co_await TlsStream::connect(std::move(tcp), config, dialName);
      std::string got = co_await engine::testkit::echoThrough(*tls, "hello over tls");
      EXPECT_EQ(got, "hello over tls");
      co_return tls->alpn();
    }());
  }

  std::string handshakeError(TlsSettings settings) {
    try {
      roundTrip(std::move(settings));
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(TlsStreamTest, TrustedCertificateSniAlpnAndMaxVersion) {
  TlsSettings s;
  s.certificate = cert.certPem;
  s.alpn = {"h2", "http/1.1"};
  s.maxVersion = "1.2";
  EXPECT_EQ(roundTrip(s), "h2");
  EXPECT_EQ(seen.sni, kName);
  EXPECT_EQ(seen.version, TLS1_2_VERSION);
}

TEST_F(TlsStreamTest, UntrustedOrMisnamedCertificateFailsUnlessInsecure) {
  TlsSettings system;  // the system store does not know the test certificate
  EXPECT_NE(handshakeError(system).find("tls handshake: "), std::string::npos);
  TlsSettings wrongName;
  wrongName.certificate = cert.certPem;
  wrongName.serverName = "other.vexlane.test";
  EXPECT_NE(handshakeError(wrongName).find("tls handshake: "), std::string::npos);
  TlsSettings insecure;
  insecure.insecure = true;
  EXPECT_EQ(handshakeError(insecure), "");
}

// The certificate is checked as of the settings' clock: the same certificate that is valid on
// the system's time is not yet valid on a clock that reads 1970.
TEST_F(TlsStreamTest, CertificatesAreCheckedAtTheTimeOfTheSettingsClock) {
  TlsSettings s;
  s.certificate = cert.certPem;
  s.clock = &adapter::systemClock();
  EXPECT_EQ(handshakeError(s), "");
  engine::testing::ManualClock epoch;
  s.clock = &epoch;
  EXPECT_NE(handshakeError(s).find("tls handshake: "), std::string::npos);
}

// A pinned public key replaces the chain check (the certificate is not in any store here), and
// holds even when insecure drops every other check.
TEST_F(TlsStreamTest, PinnedPublicKeysAndCertificates) {
  const std::string pin = engine::testkit::publicKeyPin(cert.certPem);
  const std::string other = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string certificate = engine::testkit::certificatePin(cert.certPem);
  std::string bareHex = certificate;
  std::erase(bareHex, ':');
  std::transform(bareHex.begin(), bareHex.end(), bareHex.begin(), ::tolower);
  const std::string certificateBase64 = base::base64Encode(crypto::fromHex(bareHex));
  const struct {
    const char* what;
    std::vector<std::string> pins;
    std::vector<std::string> certificates;
    bool insecure;
    std::string error;  // a part of it; empty: the handshake succeeds
  } cases[] = {
      {"the server's key", {pin}, {}, false, ""},
      {"another key, then the server's", {other, pin}, {}, false, ""},
      {"another key", {other}, {}, false, "matches no pinned key"},
      {"another key, insecure", {other}, {}, true, "matches no pinned key"},
      {"the server's certificate, colons", {}, {certificate}, false, ""},
      {"the server's certificate, bare hex", {}, {bareHex}, false, ""},
      {"the server's certificate, base64", {}, {certificateBase64}, false, ""},
      {"another certificate, insecure",
       {},
       {other},
       true,
       "the server's certificate matches no pinned certificate"},
      {"another key, the server's certificate", {other}, {certificate}, false, ""},
      {"another key and certificate",
       {other},
       {other},
       false,
       "matches no pinned certificate or key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsSettings pinned;
    pinned.certificatePublicKeySha256 = c.pins;
    pinned.certificateSha256 = c.certificates;
    pinned.insecure = c.insecure;
    const std::string error = handshakeError(pinned);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST_F(TlsStreamTest, ShapedClientHelloStillHandshakes) {
  TlsSettings s;
  s.certificate = cert.certPem;
  s.recordFragment = true;
  s.fragment = true;
  s.fragmentSize = {20, 40};
  s.fragmentSleepMs = {0, 0};
  s.mixedCaseSni = true;
  s.padding = true;
  s.utls = true;
  s.fingerprint = "chrome";
  s.serverName = "tls.vexlane.test";
  roundTrip(s);
  EXPECT_GE(seen.firstRecordLen, 20u);
  EXPECT_LE(seen.firstRecordLen, 40u) << "the ClientHello was not cut into small records";
  EXPECT_TRUE(strcasecmp(seen.sni.c_str(), kName) == 0) << seen.sni;
  EXPECT_NE(seen.sni, kName) << "letter case was not mixed";
}

// Outbounds whose settings shape the same context share one; any setting of the context itself,
// above all how the server is verified, gets a context of its own.
TEST(TlsClientConfig, OnlySettingsOfTheSameShapeShareAContext) {
  base::testing::TempDir dir;
  const auto cert = engine::testkit::makeCertificate(dir, "shape.test");
  TlsSettings base;
  base.enabled = true;
  base.serverName = "a.example";
  const TlsClientConfig first(base);
  ASSERT_EQ(SSL_CTX_get_verify_mode(first.ctx()), SSL_VERIFY_PEER);
  struct Case {
    const char* name;
    std::function<void(TlsSettings&)> set;
    bool shared;
    int verifyMode;
  } cases[] = {
      {"the same settings", [](TlsSettings&) {}, true, SSL_VERIFY_PEER},
      {"another server name, ALPN and fragmenting",
       [](TlsSettings& s) {
         s.serverName = "b.example";
         s.alpn = {"h2"};
         s.fragment = true;
         s.fragmentSize = IntRange::parse("10-20");
       },
       true, SSL_VERIFY_PEER},
      {"insecure", [](TlsSettings& s) { s.insecure = true; }, false, SSL_VERIFY_NONE},
      {"a pinned key",
       [](TlsSettings& s) {
         s.certificatePublicKeySha256 = {"n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="};
       },
       false, SSL_VERIFY_NONE},
      {"a trusted certificate of its own", [&](TlsSettings& s) { s.certificate = cert.certPem; },
       false, SSL_VERIFY_PEER},
      {"TLS 1.3 only", [](TlsSettings& s) { s.minVersion = "1.3"; }, false, SSL_VERIFY_PEER},
      {"padding", [](TlsSettings& s) { s.padding = true; }, false, SSL_VERIFY_PEER},
      {"a browser fingerprint",
       [](TlsSettings& s) {
         s.utls = true;
         s.fingerprint = "firefox";
       },
       false, SSL_VERIFY_PEER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings s = base;
    c.set(s);
    const TlsClientConfig other(s);
    EXPECT_EQ(other.ctx() == first.ctx(), c.shared);
    EXPECT_EQ(SSL_CTX_get_verify_mode(other.ctx()), c.verifyMode);
    // A context of its own leaves the shared one as it was.
    EXPECT_EQ(SSL_CTX_get_verify_mode(first.ctx()), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(first.ctx()), TLS1_2_VERSION);
  }
}

// A context outlives its last outbound for the next instance; it still serves its own shape only.
TEST(TlsClientConfig, AContextKeptAfterItsOutboundsServesItsShapeOnly) {
  TlsSettings insecure;
  insecure.enabled = true;
  insecure.insecure = true;
  insecure.minVersion = "1.3";
  const SSL_CTX* kept = nullptr;
  {
    const TlsClientConfig gone(insecure);
    kept = gone.ctx();
  }
  TlsSettings verifying = insecure;
  verifying.insecure = false;
  const TlsClientConfig secure(verifying);
  EXPECT_NE(secure.ctx(), kept);
  EXPECT_EQ(SSL_CTX_get_verify_mode(secure.ctx()), SSL_VERIFY_PEER);
  const TlsClientConfig again(insecure);
  EXPECT_EQ(again.ctx(), kept);
  EXPECT_EQ(SSL_CTX_get_verify_mode(again.ctx()), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(again.ctx()), TLS1_3_VERSION);
}

TEST(TlsClientConfig, RefusesWhatItCannotRun) {
  struct Case {
    std::function<void(TlsSettings&)> set;
    const char* message;
  } cases[] = {
      {[](TlsSettings& s) { s.reality = true; }, "reality is not supported"},
      {[](TlsSettings& s) { s.ech = true; }, "ech runs on the own TLS 1.3 client only"},
      {[](TlsSettings& s) { s.minVersion = "1.4"; }, "\"1.4\" is not a TLS version"},
      {[](TlsSettings& s) {
         s.minVersion = "1.3";
         s.maxVersion = "1.2";
       },
       "above max_version"},
      {[](TlsSettings& s) { s.certificatePublicKeySha256 = {"abc"}; }, "not a base64 SHA-256"},
      {[](TlsSettings& s) { s.certificateSha256 = {"AB:CD"}; },
       "tls certificate_sha256 \"AB:CD\" is not a hexadecimal or base64 SHA-256 hash"},
      {[](TlsSettings& s) { s.certificate = "not pem"; }, "no PEM certificate"},
      {[](TlsSettings& s) {
         s.utls = true;
         s.fingerprint = "netscape";
       },
       "\"netscape\" is not known"},
  };
  for (const auto& c : cases) {
    TlsSettings s;
    c.set(s);
    try {
      TlsClientConfig config(s);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(IntRange::parse("3-9").max, 9u);
  EXPECT_EQ(IntRange::parse("5").min, 5u);
  EXPECT_THROW(IntRange::parse("9-3"), std::invalid_argument);
  EXPECT_THROW(IntRange::parse("x"), std::invalid_argument);
}

}  // namespace
}  // namespace engine::transport
