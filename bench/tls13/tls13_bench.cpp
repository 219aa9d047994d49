// The own TLS 1.3 client against the engine's OpenSSL client, to one `openssl s_server -WWW` on
// loopback (TLS 1.3, X25519, AES-128-GCM, an ECDSA chain): handshakes per second (connect,
// handshake, close) and bulk throughput (one 64 MiB file fetched), then own/OpenSSL ratios.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "base/testing/peers.h"
#include "engine/crypto/hash.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/openssl_s_server.h"
#include "engine/transport/testing/test_peers.h"
#include "engine/transport/tls/tls_stream.h"
#include "engine/transport/tls13/peer_certificate.h"
#include "engine/transport/tls13/tls13_stream.h"

namespace asio = boost::asio;
using namespace engine;

namespace {

constexpr const char* kName = "bench.vexlane.test";
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr int kHandshakes = 300;

using Connect = std::function<asio::awaitable<adapter::StreamPtr>(adapter::StreamPtr)>;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

asio::awaitable<adapter::StreamPtr> dial(uint16_t port, const Connect& tls) {
  auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
  auto tcp = std::make_unique<transport::TcpStream>(
      co_await transport::connectTcp(dest, std::chrono::seconds(5)));
  co_return co_await tls(std::move(tcp));
}

// Handshakes per second.
double handshakes(asio::io_context& io, uint16_t port, const Connect& tls) {
  auto start = std::chrono::steady_clock::now();
  testkit::runTask(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kHandshakes; ++i) {
      auto s = co_await dial(port, tls);
      s->close();
    }
  }());
  return kHandshakes / seconds(std::chrono::steady_clock::now() - start);
}

// MiB per second of one file fetched over a fresh connection.
double bulk(asio::io_context& io, uint16_t port, const Connect& tls) {
  std::size_t got = 0;
  auto start = std::chrono::steady_clock::now();
  testkit::runTask(io, [&]() -> asio::awaitable<void> {
    auto s = co_await dial(port, tls);
    const std::string request = "GET /bulk.bin HTTP/1.0\r\n\r\n";
    co_await s->writeAll(asio::buffer(request));
    std::vector<char> buf(256 * 1024);
    for (;;) {
      std::size_t n = co_await s->readSome(asio::buffer(buf));
      if (n == 0) break;
      got += n;
    }
  }());
  double t = seconds(std::chrono::steady_clock::now() - start);
  if (got < kBulkBytes) std::fprintf(stderr, "short read: %zu bytes\n", got);
  return double(got) / (1 << 20) / t;
}

}  // namespace

int main() {
  base::testing::TempDir dir{"tls13bench"};
  auto pki = testkit::makeTestPki(dir, kName);
  {
    std::vector<uint8_t> data(kBulkBytes);
    crypto::randomBytes(data);
    std::ofstream(dir.path() / "bulk.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  const uint16_t port = base::testing::freePort();
  std::string cmd = "cd " + dir.path().string() +
                    " && exec openssl s_server -quiet -WWW -tls1_3 -groups X25519"
                    " -ciphersuites TLS_AES_128_GCM_SHA256 -accept 127.0.0.1:" +
                    std::to_string(port) + " -cert " + pki.leafPath + " -key " + pki.keyPath +
                    " -cert_chain " + pki.chainPath;
  base::testing::Process server({"sh", "-c", cmd});
  if (!base::testing::waitFor([&] { return testkit::tcpListening(port); })) {
    std::fprintf(stderr, "openssl s_server did not start\n");
    return 1;
  }

  auto own = std::make_shared<transport::tls13::ClientOptions>();
  own->serverName = kName;
  own->roots = transport::tls13::rootsFromPem(pki.rootPem);
  transport::TlsSettings settings;
  settings.enabled = true;
  settings.serverName = kName;
  settings.certificate = pki.rootPem;
  settings.minVersion = "1.3";
  auto openssl = std::make_shared<const transport::TlsClientConfig>(settings);
  const Connect ownConnect = [own](adapter::StreamPtr tcp) -> asio::awaitable<adapter::StreamPtr> {
    co_return co_await transport::tls13::Tls13Stream::connect(std::move(tcp), own);
  };
  const Connect opensslConnect =
      [openssl](adapter::StreamPtr tcp) -> asio::awaitable<adapter::StreamPtr> {
    co_return co_await transport::TlsStream::connect(std::move(tcp), openssl, kName);
  };

  asio::io_context io;
  handshakes(io, port, ownConnect);  // warm-up (page cache, the server's first connections)
  const double ownHs = handshakes(io, port, ownConnect);
  const double sslHs = handshakes(io, port, opensslConnect);
  const double ownBulk = bulk(io, port, ownConnect);
  const double sslBulk = bulk(io, port, opensslConnect);
  std::printf("handshakes/s  own %.0f  openssl %.0f  ratio %.2f (goal >= 0.80)\n", ownHs, sslHs,
              ownHs / sslHs);
  std::printf("bulk MiB/s    own %.0f  openssl %.0f  ratio %.2f (goal >= 0.95)\n", ownBulk, sslBulk,
              ownBulk / sslBulk);
  return 0;
}
