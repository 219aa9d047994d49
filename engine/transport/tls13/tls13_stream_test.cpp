#include "engine/transport/tls13/tls13_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <thread>

#include "engine/crypto/hash.h"
#include "engine/testing/manual_clock.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/openssl_s_server.h"
#include "engine/transport/testing/test_peers.h"
#include "engine/transport/tls13/fingerprints.h"
#include "engine/transport/tls13/key_schedule.h"
#include "engine/transport/tls13/peer_certificate.h"

namespace engine::transport::tls13 {
namespace {

namespace asio = boost::asio;
using crypto::Bytes;
using crypto::fromHex;
using crypto::toHex;

constexpr const char* kName = "own.vexlane.test";

std::string randomPayload(std::size_t n) {
  std::string s(n, '\0');
  crypto::randomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  return s;
}

std::string sha256Hex(const std::string& s) { return toHex(crypto::sha256(crypto::asBytes(s))); }

// The simple 1-RTT handshake of RFC 8448 (section 3): its ECDHE secret, transcript hashes and
// the secrets and keys derived from them.
TEST(Tls13KeySchedule, MatchesTheSimpleHandshakeTrace) {
  Bytes clientPrivate = fromHex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
  Bytes serverPublic = fromHex("c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f");
  Bytes shared = x25519(clientPrivate, serverPublic);
  EXPECT_EQ(toHex(shared), "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  Bytes helloHash = fromHex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
  Secrets s = handshakeSecrets(false, shared, helloHash);
  EXPECT_EQ(toHex(s.handshake), "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
  EXPECT_EQ(toHex(s.clientHandshake),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(toHex(s.serverHandshake),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  EXPECT_EQ(toHex(s.master), "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
  const SuiteInfo& aes128 = *suiteInfo(0x1301);
  TrafficKeys server = trafficKeys(aes128, s.serverHandshake);
  EXPECT_EQ(toHex(server.key), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(toHex(server.iv), "5d313eb2671276ee13000b30");
  TrafficKeys client = trafficKeys(aes128, s.clientHandshake);
  EXPECT_EQ(toHex(client.key), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(toHex(client.iv), "5bd3c71b836e0b76bb73265f");
  applicationSecrets(false, s,
                     fromHex("9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13"));
  EXPECT_EQ(toHex(s.clientApplication),
            "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(toHex(s.serverApplication),
            "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
}

// What one transfer through the own client saw.
struct Outcome {
  std::string error;  // the handshake's error, empty when it ran
  uint16_t suite = 0, group = 0;
  std::string alpn;
  uint64_t keyUpdatesMade = 0, keyUpdatesAnswered = 0;
};

class Tls13StreamTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir{"tls13"};
  asio::io_context io;

  // Connects to 127.0.0.1:port, then sends `up` while reading `down.size()` bytes, ends with
  // close_notify and checks what came down against `down` by SHA-256.
  Outcome transfer(uint16_t port, std::shared_ptr<const ClientOptions> options,
                   const std::string& up, const std::string& down) {
    Outcome o;
    try {
      engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
        auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
        auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
        auto tls = co_await Tls13Stream::connect(std::move(tcp), options);
        o.suite = tls->cipherSuite();
        o.group = tls->group();
        o.alpn = tls->alpn();
        bool wrote = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              for (std::size_t at = 0; at < up.size(); at += 40000) {
                co_await tls->writeAll(
                    asio::buffer(up.data() + at, std::min<std::size_t>(40000, up.size() - at)));
              }
              wrote = true;
            },
            asio::detached);
        std::string got;
        std::vector<char> buf(30000);
        while (got.size() < down.size()) {
          std::size_t n = co_await tls->readSome(asio::buffer(buf));
          if (n == 0) break;
          got.append(buf.data(), n);
        }
        while (!wrote) co_await asio::post(io, asio::use_awaitable);
        EXPECT_EQ(sha256Hex(got), sha256Hex(down));
        co_await tls->shutdownWrite();
        o.keyUpdatesMade = tls->keyUpdatesMade();
        o.keyUpdatesAnswered = tls->keyUpdatesAnswered();
      }());
    } catch (const std::runtime_error& e) {
      o.error = e.what();
    }
    return o;
  }

  std::shared_ptr<ClientOptions> trusting(const engine::testkit::TestPki& pki) {
    auto o = std::make_shared<ClientOptions>();
    o->serverName = kName;
    o->roots = rootsFromPem(pki.rootPem);
    return o;
  }
};

struct SuiteCase {
  const char* suiteName;
  uint16_t suite;
  const char* groupName;
  uint16_t group;
  const char* leafKey;  // the certificate's key type: the CertificateVerify scheme follows it
};

// Every cipher suite and group against OpenSSL's server, with a chain of the test's own CA,
// random payloads both ways compared by hash.
TEST_F(Tls13StreamTest, EverySuiteAndGroupCarriesPayloadsBothWays) {
  const SuiteCase cases[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301, "X25519", kX25519, "ec"},
      {"TLS_AES_256_GCM_SHA384", 0x1302, "P-256", kSecp256r1, "rsa"},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "P-384", kSecp384r1, "ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suiteName);
    base::testing::TempDir sub{"tls13pki"};
    auto pki = engine::testkit::makeTestPki(sub, kName, c.leafKey);
    const std::string up = randomPayload(300000), down = randomPayload(200000);
    engine::testkit::OpensslServer server(
        sub, pki, {"-tls1_3", "-ciphersuites", c.suiteName, "-groups", c.groupName}, down);
    auto options = trusting(pki);
    options->spec.keyShares = {c.group};
    Outcome o = transfer(server.port(), options, up, down);
    ASSERT_EQ(o.error, "") << server.log();
    EXPECT_EQ(o.suite, c.suite);
    EXPECT_EQ(o.group, c.group);
    EXPECT_EQ(sha256Hex(server.received()), sha256Hex(up));
  }
}

// The hello shares X25519 only; a server that takes P-256 only asks again (HelloRetryRequest).
TEST_F(Tls13StreamTest, HelloRetryRequestMovesToTheServersGroup) {
  auto pki = engine::testkit::makeTestPki(dir, kName);
  const std::string up = randomPayload(50000), down = randomPayload(70000);
  engine::testkit::OpensslServer server(dir, pki, {"-tls1_3", "-groups", "P-256"}, down);
  auto options = trusting(pki);
  options->alpn = {"h2"};
  Outcome o = transfer(server.port(), options, up, down);
  ASSERT_EQ(o.error, "") << server.log();
  EXPECT_EQ(o.group, kSecp256r1);
  EXPECT_EQ(sha256Hex(server.received()), sha256Hex(up));
}

// Own key updates every few records: the server reads on across each.
TEST_F(Tls13StreamTest, OwnKeyUpdatesKeepTheServerReading) {
  auto pki = engine::testkit::makeTestPki(dir, kName);
  const std::string up = randomPayload(200000), down = randomPayload(20000);
  engine::testkit::OpensslServer server(dir, pki, {"-tls1_3"}, down);
  auto options = trusting(pki);
  options->recordsPerKey = 3;
  Outcome o = transfer(server.port(), options, up, down);
  ASSERT_EQ(o.error, "") << server.log();
  EXPECT_GE(o.keyUpdatesMade, 3u);
  EXPECT_EQ(sha256Hex(server.received()), sha256Hex(up));
}

// A hello cut into small records and written in small parts still reaches the server whole.
TEST_F(Tls13StreamTest, FragmentedHelloStillHandshakes) {
  auto pki = engine::testkit::makeTestPki(dir, kName);
  const std::string up = randomPayload(30000), down = randomPayload(30000);
  engine::testkit::OpensslServer server(dir, pki, {"-tls1_3"}, down);
  auto options = trusting(pki);
  options->firstFlight.recordFragment = true;
  options->firstFlight.fragment = true;
  options->firstFlight.fragmentSize = {5, 40};
  options->firstFlight.fragmentSleepMs = {0, 0};
  Outcome o = transfer(server.port(), options, up, down);
  ASSERT_EQ(o.error, "") << server.log();
  EXPECT_EQ(sha256Hex(server.received()), sha256Hex(up));
}

// Certificates fail as OpenSSL's client fails them; insecure takes any unless a key or certificate
// is pinned.
TEST_F(Tls13StreamTest, CertificateChecksFailWithOpensslsReasons) {
  auto pki = engine::testkit::makeTestPki(dir, kName);
  engine::testing::ManualClock later;
  // Three days on: past the two days the certificates are valid.
  later.advance(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(72)));
  const std::string leafPem = engine::testkit::readText(pki.leafPath);
  const Bytes serverKeyPin = base::base64Decode(engine::testkit::publicKeyPin(leafPem));
  std::string certificateHex = engine::testkit::certificatePin(leafPem);
  std::erase(certificateHex, ':');
  const Bytes serverCertificatePin = crypto::fromHex(certificateHex);
  struct Case {
    const char* what;
    std::function<void(ClientOptions&)> change;
    std::string error;  // empty: the transfer runs
  };
  const Case cases[] = {
      {"wrong name", [](ClientOptions& o) { o.serverName = "other.vexlane.test"; },
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"expired", [&](ClientOptions& o) { o.clock = &later; },
       "tls handshake: certificate verify failed: certificate has expired"},
      {"unknown root", [](ClientOptions& o) { o.roots = nullptr; },
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"insecure, wrong name",
       [](ClientOptions& o) {
         o.serverName = "other.vexlane.test";
         o.insecure = true;
       },
       ""},
      // A pinned key replaces the chain check, and insecure does not drop it.
      {"pinned key of the server, unknown root",
       [&](ClientOptions& o) {
         o.roots = nullptr;
         o.pins.keys = {serverKeyPin};
       },
       ""},
      {"pinned certificate of the server, unknown root",
       [&](ClientOptions& o) {
         o.roots = nullptr;
         o.pins.certificates = {Bytes(32, 7), serverCertificatePin};
       },
       ""},
      {"another pinned certificate, insecure",
       [&](ClientOptions& o) {
         o.insecure = true;
         o.pins.certificates = {Bytes(32, 7)};
       },
       "tls handshake: the server's certificate matches no pinned certificate"},
      {"another pinned key", [&](ClientOptions& o) { o.pins.keys = {Bytes(32, 7)}; },
       "tls handshake: the server's public key matches no pinned key"},
      {"another pinned key, insecure",
       [&](ClientOptions& o) {
         o.insecure = true;
         o.pins.keys = {Bytes(32, 7)};
       },
       "tls handshake: the server's public key matches no pinned key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string down = randomPayload(1000);
    engine::testkit::OpensslServer server(dir, pki, {"-tls1_3"}, down);
    auto options = trusting(pki);
    c.change(*options);
    Outcome o = transfer(server.port(), options, randomPayload(1000), down);
    EXPECT_EQ(o.error, c.error);
  }
}

// One outbound's connections keep the certificates their servers sent, decoded, and reuse one
// only for the same bytes: a server with another chain under the same name is checked afresh,
// and the first server still passes after it.
TEST_F(Tls13StreamTest, DecodedCertificatesAreReusedOnlyForTheSameBytes) {
  auto pki = engine::testkit::makeTestPki(dir, kName);
  base::testing::TempDir otherDir{"tls13-other"};
  auto other = engine::testkit::makeTestPki(otherDir, kName);
  auto options = trusting(pki);
  const struct {
    const engine::testkit::TestPki& server;
    std::string error;
  } steps[] = {
      {pki, ""},
      {other, "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {pki, ""},
  };
  for (const auto& step : steps) {
    const std::string down = randomPayload(1000);
    engine::testkit::OpensslServer server(dir, step.server, {"-tls1_3"}, down);
    EXPECT_EQ(transfer(server.port(), options, randomPayload(1000), down).error, step.error);
  }
  auto der = [](const std::string& path) {
    const std::string pem = engine::testkit::readText(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* out = nullptr;
    int n = i2d_X509(cert, &out);
    Bytes bytes(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    return bytes;
  };
  CertificateCache cache;
  const Bytes leaf = der(pki.leafPath), otherLeaf = der(other.leafPath);
  X509Ptr first = cache.decode(leaf);
  EXPECT_EQ(cache.decode(leaf).get(), first.get());
  EXPECT_NE(cache.decode(otherLeaf).get(), first.get());
}

// A TLS 1.2-only server fails a browser-shaped handshake with a message saying why.
TEST_F(Tls13StreamTest, Tls12OnlyServerFailsClearly) {
  auto pki = engine::testkit::makeTestPki(dir, kName);
  engine::testkit::OpensslServer server(dir, pki, {"-tls1_2"}, "x");
  auto options = trusting(pki);
  options->spec = fingerprintSpec("chrome");  // offers TLS 1.2 suites the server can pick
  Outcome o = transfer(server.port(), options, "x", "x");
  EXPECT_EQ(o.error,
            "tls handshake: the server does not speak TLS 1.3, which this shaped ClientHello "
            "needs");
}

// A server that asks for a key update: the client reads on under the new key and answers.
TEST_F(Tls13StreamTest, AnswersTheServersKeyUpdateRequest) {
  auto pki = engine::testkit::makeTestPki(dir, kName);
  const std::string up = randomPayload(100000), down = randomPayload(100000);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  std::string received;
  const std::string fullChain = dir.path().string() + "/full.pem";
  std::ofstream(fullChain) << engine::testkit::readText(pki.leafPath)
                           << engine::testkit::readText(pki.chainPath);
  // A blocking OpenSSL server on a thread of its own: handshake, key update request, payloads.
  std::thread server([&] {
    int fd = ::accept(acceptor.native_handle(), nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, fullChain.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.keyPath.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1) {
      SSL_write(ssl, down.data(), int(down.size()));
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) received.append(buf, std::size_t(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  });
  auto options = trusting(pki);
  options->spec.signatureAlgorithms = {0x0403};
  Outcome o = transfer(port, options, up, down);
  server.join();
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.keyUpdatesAnswered, 1u);
  EXPECT_EQ(sha256Hex(received), sha256Hex(up));
}

}  // namespace
}  // namespace engine::transport::tls13
