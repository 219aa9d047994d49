// The mixed inbound's handshake time-out, on a manual clock: clients that send nothing or stop
// in the middle of their handshake are cut off once the time-out has passed (and not before),
// while a connection whose handshake finished is left alone. And its SOCKS5 handshake in the
// segments clients send it in, each followed by a relayed transfer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "engine/testing/manual_clock.h"
#include "engine/testing/random_payload.h"

namespace engine::protocol::mixed {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;

// Whether the engine has closed a client's connection, without blocking: reads away what the
// engine sent (a method choice, say), then tells whether the end of the stream has arrived.
bool closedByEngine(tcp::socket& s) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

class MixedHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = base::testing::freePort();
    BoxOptions o;
    const nlohmann::json oConfig = {{"log", {{"level", "debug"}, {"output", dir_.file("box.log")}}},
                                    {"inbounds",
                                     {{{"type", "mixed"},
                                       {"tag", "mixed-in"},
                                       {"listen", "127.0.0.1"},
                                       {"listen_port", port_}}}}};
    o.clock = &clock_;
    box_ = Box::create(engine::testing::configFrom(oConfig), std::move(o));
    box_->start();
  }
  void TearDown() override { box_->close(); }

  tcp::socket connect(const std::string& first) {
    tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    if (!first.empty()) asio::write(s, asio::buffer(first));
    return s;
  }
  std::string log() const {
    std::ifstream in(dir_.file("box.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const std::chrono::milliseconds timeout_ = adapter::Limits::normal().handshakeTimeout;
  testing::ManualClock clock_;
  base::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::shared_ptr<Box> box_;
  asio::io_context io_;
};

TEST_F(MixedHandshakeTest, StalledClientsAreCutOffWhenTheTimeOutPasses) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"silent", ""},
      {"socks5 greeting cut short", std::string("\x05\x02\x00", 3)},
      {"socks5 request cut short", std::string("\x05\x01\x00\x05\x01\x00\x03", 7)},
      {"socks4 without its user terminator", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01us", 10)},
      {"http head never finished", "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = clock_.pending();
    auto s = connect(c.sent);
    // The accepted connection arms its handshake deadline on the manual clock.
    ASSERT_TRUE(base::testing::waitFor([&] { return clock_.pending() == before + 1; }));
    clock_.advance(timeout_ - 1ms);
    EXPECT_EQ(clock_.pending(), before + 1);
    EXPECT_FALSE(closedByEngine(s)) << "cut off before its time-out";
    clock_.advance(1ms);
    EXPECT_TRUE(base::testing::waitFor([&] { return closedByEngine(s); }))
        << "still open after the time-out";
  }
  EXPECT_TRUE(base::testing::waitFor([&] {
    return log().find("handshake timed out") != std::string::npos;
  })) << log();
}

TEST_F(MixedHandshakeTest, ADomainWithANulByteIsRefusedAtOnce) {
  std::string request(
      "\x05\x01\x00\x05\x01\x00\x03\x08"
      "a\0b.test"
      "\x00\x50",
      18);
  auto s = connect(request);
  // The refusal comes without any time passing on the clock: the method choice, then a whole
  // reply (code 8, address type not supported) bound to 0.0.0.0:0.
  char reply[12];
  asio::read(s, asio::buffer(reply, sizeof reply));
  EXPECT_EQ(std::string(reply, sizeof reply),
            std::string("\x05\x00\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(base::testing::waitFor([&] { return closedByEngine(s); }));
}

TEST_F(MixedHandshakeTest, AFinishedHandshakeOutlivesTheTimeOut) {
  base::testing::EchoServer echo;
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  request.push_back(static_cast<char>(echo.port() >> 8));
  request.push_back(static_cast<char>(echo.port() & 0xff));
  auto s = connect(request);
  char reply[12];
  asio::read(s, asio::buffer(reply, 12));
  ASSERT_EQ(reply[3], 0);
  // The deadline went with the handshake; time passing now ends nothing.
  EXPECT_TRUE(base::testing::waitFor([&] { return clock_.pending() == 0; }));
  clock_.advance(timeout_ * 3);
  asio::write(s, asio::buffer("ping", 4));
  char pong[4];
  asio::read(s, asio::buffer(pong, 4));
  EXPECT_EQ(std::string(pong, 4), "ping");
  // Meanwhile a silent client still gets its own deadline, from the moved clock.
  auto silent = connect("");
  ASSERT_TRUE(base::testing::waitFor([&] { return clock_.pending() == 1; }));
  clock_.advance(timeout_);
  EXPECT_TRUE(base::testing::waitFor([&] { return closedByEngine(silent); }));
  EXPECT_FALSE(closedByEngine(s));
}

using engine::testing::randomBytes;
using engine::testing::sha256;

// However the client cuts its greeting and request into segments (each alone, both together, the
// first bytes of its payload behind them, the request byte by byte), the inbound answers each
// step once and relays the payload, random bytes through an echo server, whole both ways.
TEST_F(MixedHandshakeTest, ServesAHandshakeWhateverSegmentsItCameIn) {
  base::testing::EchoServer echo;
  const std::string greeting("\x05\x01\x00", 3);
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request.push_back(static_cast<char>(echo.port() >> 8));
  request.push_back(static_cast<char>(echo.port() & 0xff));
  const std::string payload = randomBytes(300 << 10);
  struct Step {
    std::string sent;
    std::size_t answer;  // bytes the inbound answers to it (the method choice, the reply)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t payloadSent;  // bytes of the payload the steps carry already
  };
  std::vector<Step> byteByByte{{greeting, 2}};
  for (std::size_t i = 0; i < request.size(); ++i)
    byteByByte.push_back({request.substr(i, 1), i + 1 == request.size() ? 10u : 0u});
  const std::vector<Case> cases = {
      {"greeting, request and payload apart", {{greeting, 2}, {request, 10}}, 0},
      {"greeting and request in one segment", {{greeting + request, 12}}, 0},
      {"the first payload bytes with the handshake",
       {{greeting + request + payload.substr(0, 1000), 12}},
       1000},
      {"the request a byte at a time", byteByByte, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    s.set_option(tcp::no_delay(true));
    std::string answers;
    for (const auto& step : c.steps) {
      asio::write(s, asio::buffer(step.sent));
      std::string answer(step.answer, '\0');
      asio::read(s, asio::buffer(answer));
      answers += answer;
    }
    ASSERT_EQ(answers.size(), 12u);
    EXPECT_EQ(answers.substr(0, 2), std::string("\x05\x00", 2)) << "method choice";
    EXPECT_EQ(answers[3], 0) << "connect reply";
    std::thread writer([&] {
      asio::write(s, asio::buffer(payload.data() + c.payloadSent, payload.size() - c.payloadSent));
      s.shutdown(tcp::socket::shutdown_send);
    });
    std::string back;
    boost::system::error_code end;
    char buf[65536];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), end);
      if (end) break;
      back.append(buf, n);
    }
    writer.join();
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_EQ(back.size(), payload.size());
    EXPECT_EQ(sha256(back), sha256(payload)) << "the payload came back changed";
  }
}

}  // namespace
}  // namespace engine::protocol::mixed
