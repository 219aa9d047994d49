// The stream methods end to end: a SOCKS5 client talks to the mixed inbound of an instance made
// from a configuration text, whose shadowsocks outbound reaches ss-server (or, for the methods it
// does not speak, the small server of engine/testing) on loopback; random payloads go both ways
// over TCP and a datagram over UDP, compared by SHA-256.
#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/testing/logged_instance.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/testing/shadowsocks_stream_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::shadowsocks {
namespace {

namespace asio = boost::asio;

std::string sha256Hex(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

// `payload` to the UDP echo at 127.0.0.1:echoPort through the SOCKS5 UDP relay of the proxy at
// 127.0.0.1:proxyPort; the answer's payload.
std::string socks5UdpEcho(uint16_t proxyPort, uint16_t echoPort, const std::string& payload) {
  using asio::ip::tcp;
  using asio::ip::udp;
  asio::io_context io;
  tcp::socket control(io);
  control.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
  uint8_t hello[] = {5, 1, 0}, choice[2];
  asio::write(control, asio::buffer(hello));
  asio::read(control, asio::buffer(choice));
  uint8_t associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  asio::write(control, asio::buffer(associate));
  uint8_t reply[10];
  asio::read(control, asio::buffer(reply));
  if (reply[1] != 0 || reply[3] != 1) throw std::runtime_error("UDP ASSOCIATE refused");
  udp::endpoint relay(asio::ip::make_address("127.0.0.1"), uint16_t(reply[8] << 8 | reply[9]));
  udp::socket sock(io, udp::endpoint(udp::v4(), 0));
  std::string datagram{0, 0, 0, 1, 127, 0, 0, 1, char(echoPort >> 8), char(echoPort & 0xff)};
  datagram += payload;
  sock.send_to(asio::buffer(datagram), relay);
  std::string answer(65536, '\0');
  // The answer is waited for on the socket itself, with a generous bound for a stalled relay.
  struct timeval bound {
    10, 0
  };
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  udp::endpoint from;
  answer.resize(sock.receive_from(asio::buffer(answer), from));
  if (answer.size() < 10) throw std::runtime_error("short SOCKS5 UDP answer");
  return answer.substr(10);
}

nlohmann::json streamOutbound(const std::string& tag, uint16_t port, const std::string& method,
                              const std::string& password) {
  return {{"type", "shadowsocks"}, {"tag", tag},       {"server", "127.0.0.1"},
          {"server_port", port},   {"method", method}, {"password", password}};
}

struct StreamPeerCase {
  const char* method;
  bool ssServer;  // false: the server of engine/testing (ss-server does not speak it)
};

class ShadowsocksStreamPeers : public ::testing::TestWithParam<StreamPeerCase> {};

TEST_P(ShadowsocksStreamPeers, CarryRandomPayloadsBothWaysOverTcpAndUdp) {
  const StreamPeerCase& c = GetParam();
  const std::string password = "stream-pw-" + std::string(c.method);
  std::optional<base::testing::TempDir> dir;
  std::optional<base::testing::Process> ssServer;
  std::optional<engine::testing::ShadowsocksStreamServer> own;
  uint16_t port = 0;
  if (c.ssServer) {
    if (!base::testing::programExists("ss-server")) GTEST_SKIP() << "ss-server not installed";
    dir.emplace();
    port = base::testing::freePort();
    ssServer.emplace(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                 password, "-m", c.method, "-u", "-t", "30"},
        (dir->path() / "ss-server.log").string());
    ASSERT_TRUE(base::testing::waitForTcpPort(port)) << "ss-server did not start";
  } else {
    own.emplace(c.method, password);
    port = own->port();
  }
  testkit::LoggedInstance instance(streamOutbound("ss", port, c.method, password));

  asio::io_context io;
  const uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  const uint16_t udpEcho = engine::testkit::startUdpEcho(io);
  std::thread echoes([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  struct StopEchoes {
    asio::io_context& io;
    std::thread& t;
    ~StopEchoes() {
      io.stop();
      t.join();
    }
  } stopEchoes{io, echoes};

  asio::io_context client;
  const std::string payload = engine::testkit::randomText(400000, 41);
  std::string echoed = engine::testkit::runTask(client, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await engine::testkit::socks5Connect(instance.mixedPort, tcpEcho);
    co_return co_await engine::testkit::echoThrough(*stream, payload);
  }());
  EXPECT_EQ(sha256Hex(echoed), sha256Hex(payload)) << echoed.size() << " bytes came back";

  const std::string datagram = engine::testkit::randomText(1200, 42);
  EXPECT_EQ(sha256Hex(socks5UdpEcho(instance.mixedPort, udpEcho, datagram)), sha256Hex(datagram));
}

// Every stream method ss-server 3.3.5 speaks; xchacha20 against the server of engine/testing.
const StreamPeerCase kStreamPeerCases[] = {
    {"aes-128-cfb", true},      {"aes-192-cfb", true},      {"aes-256-cfb", true},
    {"aes-128-ctr", true},      {"aes-192-ctr", true},      {"aes-256-ctr", true},
    {"camellia-128-cfb", true}, {"camellia-192-cfb", true}, {"camellia-256-cfb", true},
    {"bf-cfb", true},           {"rc4-md5", true},          {"chacha20", true},
    {"chacha20-ietf", true},    {"salsa20", true},          {"xchacha20", false},
};

INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksStreamPeers, ::testing::ValuesIn(kStreamPeerCases),
                         [](const ::testing::TestParamInfo<StreamPeerCase>& info) {
                           std::string n = info.param.method;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// One warning per outbound of a stream method, naming it; none for an AEAD method.
TEST(ShadowsocksStreamMethods, WarnOncePerOutboundNamingTheWeakCipher) {
  engine::testing::ShadowsocksStreamServer server("rc4-md5", "pw");
  uint16_t mixedPort = base::testing::freePort();
  nlohmann::json document = {
      {"log", {{"level", "warn"}, {"output", "/dev/null"}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
      {"outbounds",
       {streamOutbound("a", server.port(), "rc4-md5", "pw"),
        streamOutbound("b", server.port(), "aes-256-cfb", "pw"),
        streamOutbound("c", server.port(), "aes-256-gcm", "pw")}}};
  auto decoded = option::decodeOptions(document.dump());
  ASSERT_TRUE(decoded) << decoded.error().message;
  std::vector<std::string> lines;
  BoxOptions options;
  options.platformWriter = [&](log::Level, const std::string& line) { lines.push_back(line); };
  auto box = Box::create(*decoded, options);
  box->start();
  box->close();
  std::vector<std::string> weak;
  for (const auto& l : lines)
    if (l.find("weak cipher") != std::string::npos) weak.push_back(l);
  ASSERT_EQ(weak.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(weak[0].find("shadowsocks[a]: method \"rc4-md5\""), std::string::npos) << weak[0];
  EXPECT_NE(weak[1].find("shadowsocks[b]: method \"aes-256-cfb\""), std::string::npos) << weak[1];
}

// A wrong password cannot be told from the data (nothing is authenticated): the server cannot
// read the destination and closes, cleanly or with a reset over the request's unread bytes, and
// the outbound says so, naming itself.
TEST(ShadowsocksStreamMethods, WrongPasswordFailsNamingTheOutbound) {
  using Refusal = engine::testing::ShadowsocksStreamServer::Refusal;
  for (const Refusal refusal : {Refusal::kClose, Refusal::kReset}) {
    SCOPED_TRACE(refusal == Refusal::kClose ? "closed" : "reset");
    engine::testing::ShadowsocksStreamServer server("aes-256-cfb", "right", refusal);
    testkit::LoggedInstance instance(
        streamOutbound("wrong-pw", server.port(), "aes-256-cfb", "wrong"));
    asio::io_context io;
    const uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
    // The proxy closes the client's connection: cleanly, or with a reset over unread bytes.
    std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await engine::testkit::socks5Connect(instance.mixedPort, tcpEcho);
      try {
        co_return co_await engine::testkit::echoThrough(*stream, "GET / HTTP/1.1\r\n\r\n");
      } catch (const boost::system::system_error&) {
        co_return std::string();
      }
    }());
    EXPECT_EQ(echoed, "");
    EXPECT_EQ(server.refused(), 1);
    const std::string expected =
        "outbound/shadowsocks[wrong-pw]: the server closed the connection without answering "
        "(wrong password or method?)";
    EXPECT_TRUE(base::testing::waitFor([&] {
      for (const auto& l : instance.lines())
        if (l.find(expected) != std::string::npos) return true;
      return false;
    })) << ::testing::PrintToString(instance.lines());
  }
}

}  // namespace
}  // namespace engine::protocol::shadowsocks
