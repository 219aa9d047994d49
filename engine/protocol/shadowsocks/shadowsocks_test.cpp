/*
 * Drives ShadowsocksOutbound over loopback: a payload goes through the outbound to a shadowsocks
 * server, on to a TCP or UDP echo, and the bytes that return are compared with those sent. The
 * AEAD methods talk to an ss-server process and are skipped where that program is not installed.
 * UDP over TCP talks to small blocking servers written here, which parse the unencrypted bytes of
 * method "none" by hand on their own thread. What those servers saw is read only after their
 * thread has been joined, so no lock is needed. The rejected settings are checked through the
 * constructor alone, with no server.
 */
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/protocol/shadowsocks/shadowsocks_outbound.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::shadowsocks {
namespace {

namespace asio = boost::asio;
using engine::testkit::PeerProcess;

using engine::testkit::loopback;

// The parameter is the method name, given both to ss-server's -m and to the outbound's settings,
// so the two ends cannot differ.
class SsServer : public ::testing::TestWithParam<const char*> {};

// Every classic method the Debian server speaks, TCP and UDP, against a real ss-server.
TEST_P(SsServer, CarriesTcpAndUdpThroughRealServer) {
  if (!engine::testkit::programExists("ss-server")) GTEST_SKIP() << "ss-server not installed";
  const std::string method = GetParam();
  // The last byte is a control character: both ends must derive the key from the password's raw
  // bytes.
  const std::string password = "test-password-\x01";
  uint16_t port = base::testing::freePort();
  // -u makes ss-server relay UDP as well as TCP; the datagram half below depends on it.
  PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                      "-m", method, "-u", "-t", "30"});
  // The process exists before it listens, so a dial made without this wait could be refused.
  ASSERT_TRUE(engine::testkit::waitForTcpPort(port)) << "ss-server did not start";

  // No thread runs this context. The echoes and the client share it, and both advance while a
  // helper runs it.
  asio::io_context io;
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  uint16_t udpEcho = engine::testkit::startUdpEcho(io);
  ShadowsocksSettings settings;
  settings.server = loopback(port);
  settings.method = method;
  settings.password = password;
  ShadowsocksOutbound out("ss-out", settings, std::make_shared<transport::PlainDialer>());

  // At no more than 16383 payload bytes a chunk, 300000 bytes need at least 19 chunks, so the
  // nonce must advance in step at both ends.
  std::string payload = engine::testkit::randomText(300000, 7);
  std::string echoed = engine::testkit::tcpEchoThrough(io, out, loopback(tcpEcho), payload);
  // Compared with == inside EXPECT_TRUE so that a failure prints a size and not both long texts.
  EXPECT_TRUE(echoed == payload) << "TCP payload differs (" << echoed.size() << " bytes back)";

  // UDP: a datagram to the echo server comes back tagged with the echo server's address.
  auto [reply, from] =
      engine::testkit::udpEchoThrough(io, out, loopback(udpEcho), "datagram over " + method);
  EXPECT_EQ(reply, "datagram over " + method);
  EXPECT_EQ(from, loopback(udpEcho));
}

INSTANTIATE_TEST_SUITE_P(Methods, SsServer,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in these names:
                           // "aes-128-gcm" becomes "aes_128_gcm".
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The server's answer read back through reads of every size that matters: one byte, a part of a
// chunk, just over a whole chunk (16 KiB), and a read that takes several chunks at once; the
// bytes arrive whole and in order every time.
TEST(ShadowsocksOutbound, ReadsOfAnySizeGetTheAnswerWhole) {
  if (!engine::testkit::programExists("ss-server")) GTEST_SKIP() << "ss-server not installed";
  const std::string password = "test-password-reads";
  uint16_t port = base::testing::freePort();
  PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                      "-m", "chacha20-ietf-poly1305", "-t", "30"});
  ASSERT_TRUE(engine::testkit::waitForTcpPort(port)) << "ss-server did not start";
  asio::io_context io;
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  ShadowsocksSettings settings;
  settings.server = loopback(port);
  settings.method = "chacha20-ietf-poly1305";
  settings.password = password;
  ShadowsocksOutbound out("ss-out", settings, std::make_shared<transport::PlainDialer>());
  const std::string payload = engine::testkit::randomText(200000, 11);
  // A size of 16384 is one more than a full chunk of 16383. When the next chunk has also arrived
  // whole, ShadowsocksStream::readSome opens it in the reader's buffer, copies one byte to fill
  // the read and keeps 16382 pending for the next call.
  for (std::size_t readSize :
       {std::size_t{1}, std::size_t{1000}, std::size_t{16384}, std::size_t{256 * 1024}}) {
    // One byte at a time takes a shorter payload, still several chunks long.
    const std::string sent = readSize == 1 ? payload.substr(0, 40000) : payload;
    // Each size gets its own connection, so no pending bytes carry over. The coroutine uses the
    // lambda's captures, which live until this full expression ends, after runTask has returned
    // the result.
    std::string got = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      adapter::Metadata md;
      auto stream = co_await out.dialTcp(loopback(tcpEcho), md);
      // Everything is written before the first read, so parts of the answer can already be waiting
      // and a large read can take several chunks.
      co_await stream->writeAll(asio::buffer(sent));
      std::string back, buf(readSize, '\0');
      while (back.size() < sent.size()) {
        std::size_t n = co_await stream->readSome(asio::buffer(buf));
        // Zero bytes means the stream ended; leaving the loop turns a short answer into a failed
        // comparison instead of an endless loop.
        if (n == 0) break;
        back.append(buf.data(), n);
      }
      stream->close();
      co_return back;
    }());
    EXPECT_TRUE(got == sent) << "read size " << readSize << ": " << got.size() << " of "
                             << sent.size() << " bytes, or changed";
  }
}

// Each case must throw std::invalid_argument with the given fragment in its text. In the key
// length case, 24 base64 characters with two of padding give 24 / 4 * 3 - 2 = 16 bytes, half of
// what the method needs.
TEST(ShadowsocksOutbound, RejectsWhatItCannotRunWithClearErrors) {
  auto dialer = std::make_shared<transport::PlainDialer>();
  struct Case {
    const char* method;
    const char* password;
    const char* plugin;
    int udpOverTcpVersion;  // 0: off
    const char* message;
  } cases[] = {
      {"rc4", "x", "", 0, "unsupported shadowsocks method \"rc4\""},
      {"aes-256-cfb", "", "", 0, "password is empty"},
      {"aes-128-gcm", "x", "kcptun", 0, "shadowsocks plugin \"kcptun\" is not supported"},
      {"aes-128-gcm", "x", "", 3, "udp_over_tcp version 3 is not supported"},
      {"2022-blake3-aes-128-gcm", "not base64!", "", 0, "base64 key"},
      {"2022-blake3-aes-256-gcm", "Qk7TwLm2XbVc9RzeYpNu4A==", "", 0,
       "needs a 32-byte key, got 16 bytes"},
      {"aes-256-gcm", "", "", 0, "password is empty"},
  };
  for (const auto& c : cases) {
    ShadowsocksSettings settings;
    settings.method = c.method;
    settings.password = c.password;
    settings.plugin = c.plugin;
    settings.udpOverTcp = c.udpOverTcpVersion != 0;
    // Set only when the feature is on, so the other cases keep the default version.
    if (c.udpOverTcpVersion != 0) settings.udpOverTcpVersion = uint8_t(c.udpOverTcpVersion);
    try {
      ShadowsocksOutbound("o", settings, dialer);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine::protocol::shadowsocks

namespace engine::protocol::shadowsocks {
namespace {

// A shadowsocks server of method "none" that serves UDP over TCP streams: it checks the magic
// destination and the connect-form request, then relays each [u16 length][payload] datagram to
// the requested destination and frames the answer back. One connection; blocking, own thread.
class UdpOverTcpPeer {
 public:
  // Port 0 lets the system choose. The acceptor already listens when the constructor returns, so a
  // client may connect before serve() reaches accept.
  UdpOverTcpPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      try {
        serve();
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the whole test program, so it
        // is kept as text for finish().
        error = e.what();
      }
    });
  }
  ~UdpOverTcpPeer() {
    // After finish() the thread is no longer joinable. If a test left early it still is, and
    // destroying a joinable std::thread terminates the program.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port = 0;
  // Waits until the client closed its stream; then what it asked for, as
  // "magic destination|form|datagram destination", or the peer's error.
  std::string finish() {
    // Joining first makes the strings written by the thread visible here. Call it once: a second
    // join would throw.
    thread_.join();
    return error.empty() ? requested : "error: " + error;
  }

 private:
  std::string requested;
  std::string error;

  // Reads one SOCKS-style address and returns "host:port". The port is big-endian: bytes 31 and
  // 144 give 31 * 256 + 144 = 8080.
  static std::string readAddress(asio::ip::tcp::socket& s) {
    uint8_t type = 0;
    asio::read(s, asio::buffer(&type, 1));
    std::string host;
    if (type == 3) {
      uint8_t len = 0;
      asio::read(s, asio::buffer(&len, 1));
      host.resize(len);
      asio::read(s, asio::buffer(host));
    } else if (type == 1) {
      asio::ip::address_v4::bytes_type b;
      asio::read(s, asio::buffer(b));
      host = asio::ip::address_v4(b).to_string();
    } else {
      throw std::runtime_error("unexpected address type " + std::to_string(type));
    }
    uint8_t port[2];
    asio::read(s, asio::buffer(port));
    return host + ":" + std::to_string(port[0] << 8 | port[1]);
  }
  void serve() {
    asio::ip::tcp::socket s(io_);
    acceptor_.accept(s);
    std::string magic = readAddress(s);
    uint8_t form = 0;
    asio::read(s, asio::buffer(&form, 1));
    std::string destination = readAddress(s);
    requested = magic + "|" + std::to_string(form) + "|" + destination;
    // The port follows the last colon. The host must be a literal address, since make_address
    // throws on a name and the error then reaches finish().
    auto colon = destination.rfind(':');
    asio::ip::udp::endpoint to(asio::ip::make_address(destination.substr(0, colon)),
                               uint16_t(std::stoi(destination.substr(colon + 1))));
    asio::ip::udp::socket u(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    while (true) {
      uint8_t len[2];
      boost::system::error_code ec;
      asio::read(s, asio::buffer(len), ec);
      // A failed read of the length is the normal end, when the client has closed. The datagram
      // read below has no error code and throws, so a frame cut short is reported.
      if (ec) return;
      std::string datagram(len[0] << 8 | len[1], '\0');
      asio::read(s, asio::buffer(datagram));
      u.send_to(asio::buffer(datagram), to);
      std::string reply(65535, '\0');
      asio::ip::udp::endpoint from;
      reply.resize(u.receive_from(asio::buffer(reply), from));
      // The length goes high byte first: the 11 bytes of "in a stream" are framed as 0, 11.
      std::string frame{char(reply.size() >> 8), char(reply.size() & 0xff)};
      asio::write(s, asio::buffer(frame + reply));
    }
  }
  // The acceptor is built on io_, so io_ must be declared before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(ShadowsocksOutbound, CarriesUdpInTcpStreamsWhenAsked) {
  UdpOverTcpPeer peer;
  asio::io_context io;
  uint16_t udpEcho = engine::testkit::startUdpEcho(io);
  ShadowsocksSettings settings;
  settings.server = loopback(peer.port);
  settings.method = "none";
  settings.password = "unused";
  settings.udpOverTcp = true;
  ShadowsocksOutbound out("ss-uot", settings, std::make_shared<transport::PlainDialer>());
  auto [reply, from] = engine::testkit::udpEchoThrough(io, out, loopback(udpEcho), "in a stream");
  EXPECT_EQ(reply, "in a stream");
  EXPECT_EQ(from, loopback(udpEcho));
  // The 0 is the port sent with the magic name and the 1 is the form byte. finish() returns only
  // once the client's stream is closed, so it comes after the exchange.
  EXPECT_EQ(peer.finish(), "sp.v2.udp-over-tcp.arpa:0|1|127.0.0.1:" + std::to_string(udpEcho));
}

// Version 1 of UDP over TCP through a "none" server: every datagram both ways carries its own
// address ([type 0 IPv4][address][port][u16 length][payload]). The peer relays each one to the
// address it names and frames the answer with the answering address.
TEST(ShadowsocksOutbound, CarriesUdpInTcpStreamsOfTheFirstVersion) {
  asio::io_context peerIo;
  asio::ip::tcp::acceptor acceptor(peerIo, {asio::ip::make_address("127.0.0.1"), 0});
  std::string magic, peerError;
  std::thread peer([&] {
    try {
      asio::ip::tcp::socket s(peerIo);
      acceptor.accept(s);
      uint8_t head[2];
      asio::read(s, asio::buffer(head));  // SOCKS type 3 and the name's length
      // Two more bytes than the name are read, to take its port along, and then cut off: 22 read
      // and 20 kept for the name expected below.
      magic.resize(head[1] + 2);
      asio::read(s, asio::buffer(magic));
      magic.resize(head[1]);
      asio::ip::udp::socket u(peerIo, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
      for (;;) {
        uint8_t h[1 + 4 + 2 + 2];
        boost::system::error_code ec;
        asio::read(s, asio::buffer(h), ec);
        if (ec) return;
        // Type 0 marks IPv4 in these frames, unlike the SOCKS type 1 that readAddress accepts. No
        // separate request precedes the first frame.
        if (h[0] != 0) throw std::runtime_error("address type " + std::to_string(h[0]));
        asio::ip::udp::endpoint to(asio::ip::address_v4({h[1], h[2], h[3], h[4]}),
                                   uint16_t(h[5] << 8 | h[6]));
        std::string datagram(h[7] << 8 | h[8], '\0');
        asio::read(s, asio::buffer(datagram));
        u.send_to(asio::buffer(datagram), to);
        std::string reply(65535, '\0');
        asio::ip::udp::endpoint from;
        reply.resize(u.receive_from(asio::buffer(reply), from));
        auto a = from.address().to_v4().to_bytes();
        std::string frame{0,
                          char(a[0]),
                          char(a[1]),
                          char(a[2]),
                          char(a[3]),
                          char(from.port() >> 8),
                          char(from.port() & 0xff),
                          char(reply.size() >> 8),
                          char(reply.size() & 0xff)};
        asio::write(s, asio::buffer(frame + reply));
      }
    } catch (const std::exception& e) {
      peerError = e.what();
    }
  });
  {
    // The outbound and its context end with this block, before the join, so the peer's blocking
    // read can see the connection close and its thread can finish.
    asio::io_context io;
    uint16_t udpEcho = engine::testkit::startUdpEcho(io);
    ShadowsocksSettings settings;
    settings.server = loopback(acceptor.local_endpoint().port());
    settings.method = "none";
    settings.password = "unused";
    settings.udpOverTcp = true;
    settings.udpOverTcpVersion = 1;
    ShadowsocksOutbound out("ss-uot1", settings, std::make_shared<transport::PlainDialer>());
    // 1400 bytes need both length bytes, 5 and 120 (5 * 256 + 120), so swapped or dropped bytes
    // would show.
    const std::string datagram = engine::testkit::randomText(1400, 71);
    auto [reply, from] = engine::testkit::udpEchoThrough(io, out, loopback(udpEcho), datagram);
    EXPECT_TRUE(reply == datagram) << reply.size() << " bytes came back";
    EXPECT_EQ(from, loopback(udpEcho));
  }
  peer.join();
  EXPECT_EQ(peerError, "");
  EXPECT_EQ(magic, "sp.udp-over-tcp.arpa");
}

}  // namespace
}  // namespace engine::protocol::shadowsocks
