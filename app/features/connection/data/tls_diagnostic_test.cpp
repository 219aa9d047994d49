#include "app/features/connection/data/tls_diagnostic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/core/testing/test_support.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "base/testing/temp_dir.h"

namespace app::features::connection {
namespace {

using SystemTime = std::chrono::system_clock::time_point;
using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
constexpr char kTlsProfileId[] = "0b8f5c1e-2c4d-4e6f-8a9b-1c2d3e4f5a6b";

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// A certificate for `cn` valid from `from` to `until`, signed by `signer` (issuer `issuer`).
X509* newCertificate(EVP_PKEY* key, const char* cn, EVP_PKEY* signer, const char* issuer,
                     SystemTime from, SystemTime until) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(from));
  ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(until));
  X509_set_pubkey(cert, key);
  auto name = [](const char* text) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text),
                               -1, -1, 0);
    return n;
  };
  X509_NAME* subject = name(cn);
  X509_NAME* issuerName = name(issuer);
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuerName);
  X509_NAME_free(subject);
  X509_NAME_free(issuerName);
  X509_sign(cert, signer, EVP_sha256());
  return cert;
}

// A TLS server on a free loopback port that completes every handshake with `cert`.
class TlsServer {
 public:
  TlsServer(X509* cert, EVP_PKEY* key) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      // A client that closes first must not end the test process through SIGPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          ++handshakes_;
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int handshakes() const { return handshakes_; }

 private:
  SSL_CTX* ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// A loopback port nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The first outbound of the configuration, read plainly.
class FirstOutbound final : public SelectedOutboundInspector {
 public:
  std::optional<SelectedOutbound> selectedOutbound(const nlohmann::json& config) const override {
    const auto& o = config["outbounds"].at(0);
    SelectedOutbound s;
    s.tag = o.value("tag", "");
    s.tlsEnabled = o.contains("tls") && o["tls"].value("enabled", true);
    if (o.contains("server")) s.endpoint = o["server"].get<std::string>();
    if (o.contains("server_port")) s.port = o["server_port"].get<std::int64_t>();
    if (o.contains("tls") && o["tls"].contains("server_name")) {
      s.tlsServerName = o["tls"]["server_name"].get<std::string>();
    }
    return s;
  }
};

// Counts the handshakes the diagnostic starts.
class CountingProbe final : public TlsProbe {
 public:
  std::shared_ptr<TlsProbe> real = makeOpenSslTlsProbe();
  int started = 0;
  tk::Future<std::optional<PeerCertificate>> handshake(const std::string& host,
                                                       std::int64_t port) override {
    ++started;
    return real->handshake(host, port);
  }
};

struct TlsFixture {
  base::testing::TempDir dir;
  tk::VirtualClock clock;
  std::shared_ptr<CountingProbe> probe = std::make_shared<CountingProbe>();
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  TlsDiagnostic diagnostic{core::logger::Logger::named("ConnectionRepositoryImpl"),
                           profile::ProfilePathResolver(dir.path()),
                           std::make_shared<FirstOutbound>(), probe, clock};

  void writeOutbound(const nlohmann::json& outbound) const {
    std::filesystem::create_directories(dir.path() / "configs");
    std::ofstream(dir.path() / "configs" / (std::string(kTlsProfileId) + ".json"))
        << nlohmann::json{{"outbounds", {outbound}}}.dump();
  }
  void run() {
    auto f = diagnostic.run(kTlsProfileId);
    ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    EXPECT_FALSE(f.hasError());
  }
  std::vector<std::string> lines() const { return logs->texts(); }
};

nlohmann::json tlsOutbound(int port) {
  return {{"type", "trojan"},
          {"tag", "node-1"},
          {"server", "127.0.0.1"},
          {"server_port", port},
          {"tls", {{"enabled", true}, {"server_name", "localhost"}}}};
}

TEST(TlsDiagnostic, LogsTheCertificateStateOnTheVirtualClock) {
  struct Case {
    std::chrono::seconds remaining;
    std::string level, status;
  };
  const Case cases[] = {
      {-std::chrono::hours(84), "W", "status=[expired], expired_since=[3d]"},  // 3.5 days ago
      {Days(14), "W", "status=[expiring_soon], remaining=[14d]"},
      {Days(30), "I", "status=[valid], remaining=[30d]"},
  };
  EVP_PKEY* caKey = newKey();
  EVP_PKEY* key = newKey();
  for (const auto& c : cases) {
    TlsFixture f;
    const SystemTime now = f.clock.wallNow();
    const SystemTime from = now - Days(60);
    const SystemTime until = now + c.remaining;
    X509* cert = newCertificate(key, "node.test", caKey, "Test CA", from, until);
    TlsServer server(cert, key);
    f.writeOutbound(tlsOutbound(server.port()));
    f.run();
    const std::string port = std::to_string(server.port());
    const std::string expected =
        "[" + c.level + "] ConnectionRepositoryImpl: tls diagnostic for outbound [node-1]: " +
        "host=[localhost], endpoint=[127.0.0.1], port=[" + port +
        "], subject=[CN=node.test], issuer=[CN=Test CA], valid_from=[" +
        TlsDiagnostic::formatUtc(from) + "], valid_until=[" + TlsDiagnostic::formatUtc(until) +
        "], " + c.status;
    ASSERT_FALSE(f.lines().empty());
    EXPECT_EQ(f.lines().back(), expected);
    X509_free(cert);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

TEST(TlsDiagnostic, EachTargetAtMostOnceInTenMinutesEvenWhenItFails) {
  TlsFixture f;
  // Nothing listens on this port: the handshake fails, and that also counts.
  f.writeOutbound(tlsOutbound(closedPort()));
  f.run();
  EXPECT_EQ(f.probe->started, 1);
  EXPECT_EQ(f.lines().back(),
            "[W] ConnectionRepositoryImpl: selected outbound tls diagnostic failed");
  f.clock.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  f.run();
  EXPECT_EQ(f.probe->started, 1);
  f.clock.advance(std::chrono::seconds(1));
  f.run();
  EXPECT_EQ(f.probe->started, 2);
}

TEST(TlsDiagnostic, OutboundsItSkips) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> outbound;  // none: no configuration file
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"no tls", nlohmann::json{{"tag", "n"}, {"server", "127.0.0.1"}, {"server_port", 1}},
       std::nullopt},
      {"tls off",
       nlohmann::json{{"tag", "n"},
                      {"server", "127.0.0.1"},
                      {"server_port", 1},
                      {"tls", {{"enabled", false}}}},
       std::nullopt},
      {"no port",
       nlohmann::json{{"tag", "n"}, {"server", "h.test"}, {"tls", nlohmann::json::object()}},
       "tls diagnostic skipped for outbound [n]: missing host or port (endpoint=[h.test], "
       "server_name=[null], port=[null])"},
      {"port 0", nlohmann::json{{"tag", "n"}, {"server_port", 0}, {"tls", {{"server_name", "s"}}}},
       "tls diagnostic skipped for outbound [n]: missing host or port (endpoint=[null], "
       "server_name=[s], port=[0])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsFixture f;
    if (c.outbound) f.writeOutbound(*c.outbound);
    f.run();
    EXPECT_EQ(f.probe->started, 0);
    if (c.warning) {
      ASSERT_FALSE(f.lines().empty());
      EXPECT_EQ(f.lines().back(), "[W] ConnectionRepositoryImpl: " + *c.warning);
    } else {
      EXPECT_TRUE(f.lines().empty());
    }
  }
}

}  // namespace
}  // namespace app::features::connection
