// The QUIC client against ngtcp2's HTTP/3 example server (a black-box peer on loopback):
// random payloads both ways through HTTP/3 requests, the certificate rules of the engine's TLS,
// datagrams refused by a server that takes none; against an echoing server of the tests' own:
// streams as the engine's byte streams and datagrams, also datagrams sent before the server's
// side of the handshake is complete; the handshake time limit on a manual clock.
#include "engine/transport/quic/quic_connection.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <tuple>

#include "base/base64.h"
#include "base/testing/peers.h"
#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"
#include "engine/testing/manual_clock.h"
#include "engine/transport/http3/h3_client.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/quic/quic_stream.h"
#include "engine/transport/testing/quic_echo_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::transport {
namespace {

namespace asio = boost::asio;
using testkit::publicKeyPin;
using testkit::runTask;

std::string randomPayload(std::size_t n) {
  std::string s(n, '\0');
  crypto::randomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

std::string hashOf(std::string_view s) { return crypto::toHex(crypto::sha256(crypto::asBytes(s))); }

// What a client of the tests' echoing server sets: its certificate trusted for "localhost", its
// ALPN and datagrams on.
QuicSettings echoClientSettings(const std::string& certPem) {
  TlsSettings tls;
  tls.enabled = true;
  tls.serverName = "localhost";
  tls.certificate = certPem;
  QuicSettings qs;
  qs.tls = std::make_shared<TlsClientConfig>(tls);
  qs.defaultAlpn = {"echo-test"};
  qs.datagrams = true;
  return qs;
}

// The request bodies the server logged: each "body N bytes" line is followed by a hex dump of
// those N bytes ("00000010  6d 2f 7a ...  |m/z...|").
std::string loggedBodies(const std::string& logPath) {
  std::ifstream f(logPath);
  std::string line, out;
  std::size_t want = 0;
  while (std::getline(f, line)) {
    if (auto at = line.find(" body "); line.starts_with("http: stream ") && at != line.npos) {
      want = std::stoul(line.substr(at + 6));
      continue;
    }
    std::size_t bar = line.find('|');
    if (want == 0 || line.size() < 10 || line.compare(8, 2, "  ") != 0 || bar == line.npos) {
      continue;
    }
    std::istringstream hex(line.substr(10, bar - 10));
    std::string byte;
    while (want > 0 && hex >> byte) {
      out.push_back(char(std::stoi(byte, nullptr, 16)));
      --want;
    }
  }
  return out;
}

bool udpPortTaken(uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  boost::system::error_code ec;
  s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return ec == asio::error::address_in_use;
}

// Whether a datagram holds a QUIC version 1 Handshake packet: its coalesced long-header packets
// are walked (types 0 Initial, 1 0-RTT, 2 Handshake) up to a short-header one, which runs to the
// datagram's end.
bool holdsHandshakePacket(std::span<const uint8_t> d) {
  auto varint = [&](std::size_t& at) -> std::size_t {
    if (at >= d.size()) return d.size();
    const std::size_t len = std::size_t(1) << (d[at] >> 6);
    if (at + len > d.size()) return d.size();
    uint64_t v = d[at] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = v << 8 | d[at + i];
    at += len;
    return std::size_t(std::min<uint64_t>(v, d.size()));
  };
  std::size_t at = 0;
  while (at + 6 < d.size() && (d[at] & 0x80)) {
    const unsigned type = (d[at] >> 4) & 0x3;
    if (type == 2) return true;
    std::size_t p = at + 5;  // past the first byte and the version
    p += 1 + d[p];           // the destination connection ID
    if (p >= d.size()) return false;
    p += 1 + d[p];                  // the source connection ID
    if (type == 0) p += varint(p);  // the token
    at = p + varint(p);             // the length covers the packet number and the payload
  }
  return false;
}

// The client's end of a path on which its datagrams that hold a Handshake packet (its Finished
// among them) take `delay` longer than the others, so what the client sends as soon as its side
// of the handshake is complete reaches the server before the server's side is.
class LateHandshakeSocket final : public adapter::PacketConn {
 public:
  LateHandshakeSocket(adapter::PacketConnPtr inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readFrom(asio::mutable_buffer buf, adapter::Socksaddr& from) override {
    co_return co_await inner_->readFrom(buf, from);
  }
  adapter::Task<void> writeTo(asio::const_buffer buf, const adapter::Socksaddr& to) override {
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(buf.data()), buf.size());
    if (!holdsHandshakePacket(bytes)) {
      co_await inner_->writeTo(buf, to);
      co_return;
    }
    ++*delayed_;
    asio::co_spawn(
        executor(),
        [inner = inner_, late = std::vector<uint8_t>(bytes.begin(), bytes.end()), to,
         delay = delay_]() -> adapter::Task<void> {
          asio::steady_timer wait(co_await asio::this_coro::executor, delay);
          co_await wait.async_wait(asio::use_awaitable);
          co_await inner->writeTo(asio::buffer(late), to);
        },
        asio::detached);
  }
  void close() noexcept override { inner_->close(); }
  asio::ip::udp::socket* udpSocket() override { return inner_->udpSocket(); }
  // How many datagrams came late; it outlives the socket, which the connection owns.
  std::shared_ptr<int> delayed() const { return delayed_; }

 private:
  std::shared_ptr<adapter::PacketConn> inner_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<int> delayed_ = std::make_shared<int>(0);
};

class QuicPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testkit::programExists("gtlsserver")) return;
    dir_ = new base::testing::TempDir("quic-peer");
    cert_ = new testkit::TestCertificate(testkit::makeCertificate(*dir_, "localhost"));
    payload_ = new std::string(randomPayload(512 * 1024));
    dir_->write("htdocs/payload", *payload_);
    port_ = base::testing::freePort();
    logPath_ = new std::string((dir_->path() / "server.log").string());
    server_ = new testkit::PeerProcess(
        {"gtlsserver", "--no-quic-dump", "--timeout=10s", "-d", (dir_->path() / "htdocs").string(),
         "127.0.0.1", std::to_string(port_), cert_->keyPath, cert_->certPath},
        *logPath_);
    base::testing::waitFor([] { return udpPortTaken(port_); });
  }
  static void TearDownTestSuite() {
    delete server_;
    delete logPath_;
    delete payload_;
    delete cert_;
    delete dir_;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "gtlsserver is not installed";
  }

  static TlsSettings trusting() {
    TlsSettings s;
    s.enabled = true;
    s.serverName = "localhost";
    s.certificate = cert_->certPem;
    return s;
  }

  // Dials the server through the engine's plain dialer and runs the handshake.
  asio::awaitable<std::shared_ptr<QuicConnection>> dial(TlsSettings tls,
                                                        const adapter::Clock* clock = nullptr,
                                                        uint16_t port = 0) {
    auto server = testkit::loopback(port ? port : port_);
    PlainDialer dialer;
    adapter::Metadata md;
    auto socket = co_await dialer.listenPacket(server, md);
    QuicSettings qs;
    qs.tls = std::make_shared<TlsClientConfig>(std::move(tls));
    qs.fallbackServerName = "127.0.0.1";
    qs.defaultAlpn = {"h3"};
    qs.datagrams = true;
    qs.clock = clock;
    // A bound for a busy machine (the peer is another process): the answer normally comes in
    // milliseconds, and the time limit itself is proven on a manual clock below.
    qs.handshakeTimeout = std::chrono::seconds(15);
    co_return co_await QuicConnection::connect(std::move(socket), server, std::move(qs));
  }

  asio::io_context io_;
  static inline base::testing::TempDir* dir_ = nullptr;
  static inline testkit::TestCertificate* cert_ = nullptr;
  static inline std::string* payload_ = nullptr;
  static inline std::string* logPath_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline testkit::PeerProcess* server_ = nullptr;
};

TEST_F(QuicPeer, CarriesRandomPayloadsBothWaysInHttp3Requests) {
  const std::string upload = randomPayload(64 * 1024);
  auto [download, echoed] =
      runTask(io_, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto conn = co_await dial(trusting());
        EXPECT_EQ(conn->alpn(), "h3");
        auto h3 = co_await H3Client::start(conn);
        H3Request get;
        get.authority = "localhost";
        get.path = "/payload";
        H3Response got = co_await h3->exchange(get);
        EXPECT_EQ(got.status, 200);
        H3Request post = get;
        post.method = "POST";
        post.body = upload;
        H3Response posted = co_await h3->exchange(post);
        h3->close();
        co_return std::pair{got.body, posted.body};
      }());
  EXPECT_EQ(hashOf(download), hashOf(*payload_));
  EXPECT_EQ(hashOf(echoed), hashOf(*payload_));
  // The server answers once the whole body arrived; its log holds what it received.
  std::string received;
  base::testing::waitFor([&] {
    received = loggedBodies(*logPath_);
    return received.size() >= upload.size();
  });
  EXPECT_EQ(hashOf(received), hashOf(upload));
}

TEST_F(QuicPeer, ChecksTheCertificateByTheTlsRules) {
  struct Case {
    const char* name;
    std::function<void(TlsSettings&)> change;
    const char* error;  // empty: the handshake succeeds
  };
  const std::string pin = publicKeyPin(cert_->certPem);
  const Case cases[] = {
      {"trusted certificate and name", [](TlsSettings&) {}, ""},
      {"address as the name", [](TlsSettings& s) { s.serverName = "127.0.0.1"; }, ""},
      {"system store only", [](TlsSettings& s) { s.certificate.clear(); }, "self-signed"},
      {"other name", [](TlsSettings& s) { s.serverName = "other.test"; }, "mismatch"},
      {"insecure",
       [](TlsSettings& s) {
         s.certificate.clear();
         s.serverName = "other.test";
         s.insecure = true;
       },
       ""},
      {"matching pin",
       [&](TlsSettings& s) {
         s.certificate.clear();
         s.certificatePublicKeySha256 = {pin};
       },
       ""},
      {"other pin",
       [](TlsSettings& s) {
         s.certificatePublicKeySha256 = {base::base64Encode(std::vector<uint8_t>(32, 7))};
       },
       "matches no pinned key"},
      {"insecure with another pin: the pin still holds",
       [](TlsSettings& s) {
         s.insecure = true;
         s.certificatePublicKeySha256 = {base::base64Encode(std::vector<uint8_t>(32, 7))};
       },
       "matches no pinned key"},
      {"matching certificate pin",
       [&](TlsSettings& s) {
         s.certificate.clear();
         s.certificateSha256 = {engine::testkit::certificatePin(cert_->certPem)};
       },
       ""},
      {"insecure with another certificate pin",
       [](TlsSettings& s) {
         s.insecure = true;
         s.certificateSha256 = {std::string(64, 'a')};
       },
       "matches no pinned certificate"},
      {"alpn the server does not speak", [](TlsSettings& s) { s.alpn = {"other/1"}; },
       "quic handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings s = trusting();
    c.change(s);
    std::string error;
    try {
      runTask(io_, [&]() -> asio::awaitable<void> {
        auto conn = co_await dial(s);
        conn->close();
      }());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find("quic handshake: "), std::string::npos) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST_F(QuicPeer, RefusesDatagramsTheServerDoesNotTake) {
  runTask(io_, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(trusting());
    EXPECT_EQ(conn->maxDatagramSize(), 0u);
    const uint8_t byte = 1;
    EXPECT_FALSE(conn->sendDatagram(std::span(&byte, 1)));
    conn->close();
  }());
}

// Two streams at once and a burst of datagrams through an echoing server come back whole.
TEST(QuicEcho, StreamsAndDatagramsComeBackWhole) {
  asio::io_context io;
  base::testing::TempDir dir("quic-echo");
  auto cert = testkit::makeCertificate(dir, "localhost");
  testkit::QuicEchoServer server(io, cert.certPath, cert.keyPath, "echo-test");
  const std::string first = randomPayload(768 * 1024), second = randomPayload(300 * 1024);
  std::vector<std::string> sent, received;
  auto [back1, back2, ended] =
      runTask(io, [&]() -> asio::awaitable<std::tuple<std::string, std::string, bool>> {
        auto dest = testkit::loopback(server.port());
        PlainDialer dialer;
        adapter::Metadata md;
        auto socket = co_await dialer.listenPacket(dest, md);
        auto conn = co_await QuicConnection::connect(std::move(socket), dest,
                                                     echoClientSettings(cert.certPem));
        EXPECT_EQ(conn->alpn(), "echo-test");
        conn->onDatagram([&](std::span<const uint8_t> d) {
          received.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
        });
        auto a = co_await QuicStream::open(conn);
        auto b = co_await QuicStream::open(conn);
        std::string other;
        asio::co_spawn(
            conn->executor(),
            [&]() -> asio::awaitable<void> { other = co_await testkit::echoThrough(*b, second); },
            asio::detached);
        std::string got = co_await testkit::echoThrough(*a, first);
        // The end of the stream comes back too.
        co_await a->shutdownWrite();
        char byte;
        bool end = co_await a->readSome(asio::buffer(&byte, 1)) == 0;
        const std::size_t most = conn->maxDatagramSize();
        EXPECT_GT(most, 1000u);
        for (std::size_t n : {std::size_t(1), std::size_t(77), most / 2, most - 1, most}) {
          sent.push_back(randomPayload(n));
          EXPECT_TRUE(conn->sendDatagram(crypto::asBytes(sent.back())));
        }
        std::string tooLarge = randomPayload(most + 1);
        EXPECT_FALSE(conn->sendDatagram(crypto::asBytes(tooLarge)));
        asio::steady_timer poll(conn->executor());
        for (int i = 0; i < 1000 && (received.size() < sent.size() || other.size() < second.size());
             ++i) {
          poll.expires_after(std::chrono::milliseconds(5));
          co_await poll.async_wait(asio::use_awaitable);
        }
        conn->close();
        co_return std::tuple{got, other, end};
      }());
  EXPECT_EQ(hashOf(back1), hashOf(first));
  EXPECT_EQ(hashOf(back2), hashOf(second));
  EXPECT_TRUE(ended);
  auto hashes = [](const std::vector<std::string>& v) {
    std::multiset<std::string> out;
    for (const auto& d : v) out.insert(hashOf(d));
    return out;
  };
  EXPECT_EQ(hashes(received), hashes(sent));
}

// Datagrams sent the moment connect() returned, on a path where the client's Finished comes
// late: until the server has it, it cannot read 1-RTT packets and keeps only a few of those that
// come before. The client holds its datagrams until the server confirmed the handshake, so each
// comes back; a burst sent at once would have lost all but the first few.
TEST(QuicEcho, DatagramsSentAsSoonAsConnectedComeBackThoughTheFinishedComesLate) {
  asio::io_context io;
  base::testing::TempDir dir("quic-echo");
  auto cert = testkit::makeCertificate(dir, "localhost");
  testkit::QuicEchoServer server(io, cert.certPath, cert.keyPath, "echo-test");
  std::vector<std::string> sent, received;
  std::shared_ptr<int> delayed;
  runTask(io, [&]() -> asio::awaitable<void> {
    auto dest = testkit::loopback(server.port());
    PlainDialer dialer;
    adapter::Metadata md;
    auto socket = std::make_unique<LateHandshakeSocket>(co_await dialer.listenPacket(dest, md),
                                                        std::chrono::milliseconds(40));
    delayed = socket->delayed();
    auto conn =
        co_await QuicConnection::connect(std::move(socket), dest, echoClientSettings(cert.certPem));
    conn->onDatagram([&](std::span<const uint8_t> d) {
      received.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    });
    // One to a packet: more than the server keeps.
    const std::size_t most = conn->maxDatagramSize();
    for (std::size_t i = 0; i < 12; ++i) {
      sent.push_back(randomPayload(most - i));
      EXPECT_TRUE(conn->sendDatagram(crypto::asBytes(sent.back())));
    }
    asio::steady_timer poll(conn->executor());
    for (int i = 0; i < 1000 && received.size() < sent.size(); ++i) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    conn->close();
  }());
  EXPECT_GT(*delayed, 0) << "no Handshake packet came late";
  std::multiset<std::string> want, got;
  for (const auto& d : sent) want.insert(hashOf(d));
  for (const auto& d : received) got.insert(hashOf(d));
  EXPECT_EQ(got, want) << received.size() << " of " << sent.size() << " came back";
}

// A server that never answers: the handshake gives up when the clock passes its time limit.
TEST(QuicConnection, HandshakeWithoutAnswerEndsAtTheTimeLimit) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  testing::ManualClock clock;
  clock.advance(std::chrono::hours(1));
  auto server = testkit::loopback(silent.local_endpoint().port());
  std::string error;
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        PlainDialer dialer;
        adapter::Metadata md;
        auto socket = co_await dialer.listenPacket(server, md);
        TlsSettings tls;
        tls.enabled = true;
        tls.insecure = true;
        QuicSettings qs;
        qs.tls = std::make_shared<TlsClientConfig>(tls);
        qs.defaultAlpn = {"h3"};
        qs.clock = &clock;
        qs.handshakeTimeout = std::chrono::seconds(3);
        try {
          co_await QuicConnection::connect(std::move(socket), server, std::move(qs));
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::use_future);
  for (int i = 0; i < 40 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
    io.poll();
    clock.advance(std::chrono::milliseconds(250));
    io.poll();
  }
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(error, "quic handshake: no answer from " + server.toString() + " within 3000 ms");
}

}  // namespace
}  // namespace engine::transport
