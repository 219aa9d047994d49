// A route rule's "tls_fragment" / "tls_record_fragment" seen from a TLS server of the test's own:
// a client's handshake through the mixed inbound and the direct outbound arrives in several TCP
// segments and/or TLS records as the rule asks (counted by the server before its TLS stack reads
// anything), the handshake completes, and a random payload comes back whole.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/testing/peers.h"
#include "base/testing/temp_dir.h"
#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "engine/testing/random_payload.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::route {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kFragmentServerName = "blocked-name.example.test";

// The kernel's tcp_info goes on past the C library's copy of it; data_segs_in counts the
// segments that carried data.
struct TcpInfoWithSegments {
  ::tcp_info head;
  uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  uint32_t segsOut, segsIn, notsentBytes, minRtt, dataSegsIn;
};

struct HelloSeen {
  int segments = 0;
  int records = 0;
};

// Takes one connection: waits (peeking, so the bytes stay for the TLS stack) until the whole
// ClientHello message is there, counts its records and the segments it came in, then runs TLS
// and echoes a length-prefixed payload.
class CountingTlsServer {
 public:
  explicit CountingTlsServer(const testkit::TestCertificate& cert)
      : ctx_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(cert.certPath);
    ctx_.use_private_key_file(cert.keyPath, asio::ssl::context::pem);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~CountingTlsServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  HelloSeen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serveOne() {
    try {
      tcp::socket s(io_);
      acceptor_.accept(s);
      HelloSeen seen;
      std::string head(64 * 1024, '\0');
      for (;;) {
        ssize_t n = ::recv(s.native_handle(), head.data(), head.size(), MSG_PEEK);
        if (n <= 0) return;
        if (auto records = recordsOfWholeHello(std::string_view(head.data(), std::size_t(n)))) {
          seen.records = records;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // waiting for bytes only
      }
      TcpInfoWithSegments info{};
      socklen_t len = sizeof info;
      ::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len);
      seen.segments = static_cast<int>(info.dataSegsIn);
      {
        std::lock_guard lock(mu_);
        seen_ = seen;
      }
      asio::ssl::stream<tcp::socket&> tls(s, ctx_);
      tls.handshake(asio::ssl::stream_base::server);
      uint32_t size = 0;
      asio::read(tls, asio::buffer(&size, sizeof size));
      std::string payload(size, '\0');
      asio::read(tls, asio::buffer(payload));
      asio::write(tls, asio::buffer(payload));
    } catch (const std::exception&) {
    }
  }

  // The number of handshake records that hold the first handshake message, once it is whole.
  static int recordsOfWholeHello(std::string_view bytes) {
    std::string message;
    int records = 0;
    std::size_t p = 0;
    while (p + 5 <= bytes.size() && uint8_t(bytes[p]) == 0x16) {
      std::size_t len = std::size_t(uint8_t(bytes[p + 3])) << 8 | uint8_t(bytes[p + 4]);
      if (p + 5 + len > bytes.size()) return 0;
      message.append(bytes.substr(p + 5, len));
      ++records;
      p += 5 + len;
      if (message.size() >= 4) {
        std::size_t want = 4 + (std::size_t(uint8_t(message[1])) << 16 |
                                std::size_t(uint8_t(message[2])) << 8 | uint8_t(message[3]));
        if (message.size() >= want) return records;
      }
    }
    return 0;
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  HelloSeen seen_;
  std::thread thread_;
};

// A SOCKS5 CONNECT through the mixed inbound at `proxy` to 127.0.0.1:`port`.
void socksConnectTo(tcp::socket& s, uint16_t proxy, uint16_t port) {
  s.connect({asio::ip::make_address("127.0.0.1"), proxy});
  asio::write(s, asio::buffer("\x05\x01\x00", 3));
  char choice[2];
  asio::read(s, asio::buffer(choice, 2));
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  asio::write(s, asio::buffer(request));
  char reply[10];
  asio::read(s, asio::buffer(reply, 10));
  if (reply[1] != 0) throw std::runtime_error("SOCKS reply " + std::to_string(int(reply[1])));
}

TEST(TlsFragmentEndToEnd, TheServerSeesTheHelloSplitAsTheRuleAsks) {
  base::testing::TempDir dir("tls-fragment");
  const auto cert = testkit::makeCertificate(dir, kFragmentServerName);
  struct Case {
    const char* name;
    nlohmann::json options;  // of the rule that routes the connection
    bool segments, records;
  } cases[] = {
      {"as it came", nlohmann::json::object(), false, false},
      {"segments", {{"tls_fragment", true}, {"tls_fragment_fallback_delay", "10ms"}}, true, false},
      {"records", {{"tls_record_fragment", true}}, false, true},
      {"both",
       {{"tls_fragment", true},
        {"tls_record_fragment", true},
        {"tls_fragment_fallback_delay", "10ms"}},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t proxy = base::testing::freePort();
    nlohmann::json rule = {{"network", "tcp"}, {"outbound", "direct"}};
    rule.update(c.options);
    const nlohmann::json config = {
        {"log", {{"level", "warn"}, {"output", (dir.path() / "box.log").string()}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", proxy}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"route", {{"rules", {rule}}}}};
    auto box = Box::create(engine::testing::configFrom(config));
    box->start();
    CountingTlsServer server(cert);

    asio::io_context io;
    asio::ssl::context clientCtx(asio::ssl::context::tls_client);
    clientCtx.load_verify_file(cert.certPath);
    clientCtx.set_verify_mode(asio::ssl::verify_peer);
    tcp::socket raw(io);
    socksConnectTo(raw, proxy, server.port());
    asio::ssl::stream<tcp::socket&> tls(raw, clientCtx);
    SSL_set_tlsext_host_name(tls.native_handle(), kFragmentServerName.c_str());
    tls.handshake(asio::ssl::stream_base::client);
    const std::string payload = testing::randomBytes(300 * 1024);
    const uint32_t size = static_cast<uint32_t>(payload.size());
    asio::write(tls, asio::buffer(&size, sizeof size));
    asio::write(tls, asio::buffer(payload));
    std::string back(payload.size(), '\0');
    asio::read(tls, asio::buffer(back));
    EXPECT_EQ(testing::sha256(back), testing::sha256(payload));

    const HelloSeen seen = server.seen();
    if (c.segments) {
      EXPECT_GT(seen.segments, 1);
    } else {
      EXPECT_EQ(seen.segments, 1);
    }
    if (c.records) {
      EXPECT_GT(seen.records, 1);
    } else {
      EXPECT_EQ(seen.records, 1);
    }
    boost::system::error_code ignored;
    raw.close(ignored);
    box->close();
  }
}

}  // namespace
}  // namespace engine::route
