// The NTP client against a responder the test runs on loopback: the offset it keeps and hands to
// the instance's clock, the exchange again after each interval on a manual clock, answers it
// refuses, and the section run by an instance.
#include "engine/ntp/ntp_service.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/box.h"
#include "engine/ntp/sntp.h"
#include "engine/protocol/dialer.h"
#include "engine/testing/box_config.h"
#include "engine/testing/manual_clock.h"

namespace engine::ntp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Wall = std::chrono::system_clock::time_point;

// The answer a server gives at `serverTime` to `request` (stratum 2, leap 0).
std::array<std::uint8_t, kPacketSize> answerTo(std::span<const std::uint8_t> request,
                                               Wall serverTime, std::uint8_t stratum = 2,
                                               std::uint8_t mode = 4) {
  std::array<std::uint8_t, kPacketSize> a{};
  a[0] = static_cast<std::uint8_t>((4 << 3) | mode);
  a[1] = stratum;
  std::memcpy(&a[24], &request[40], 8);  // the originate time echoes the request's transmit time
  const std::uint64_t t = toNtpTime(serverTime);
  for (std::size_t at : {32u, 40u})
    for (std::size_t i = 0; i < 8; ++i) a[at + i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  return a;
}

TEST(Sntp, TimesRoundTripAcrossTheEraOf2036) {
  for (std::int64_t s : {0LL, 1'700'000'000LL, 2'085'978'495LL, 2'085'978'497LL, 2'200'000'000LL}) {
    const Wall t = Wall(std::chrono::seconds(s)) + std::chrono::microseconds(250'000);
    EXPECT_LE(std::chrono::abs(fromNtpTime(toNtpTime(t)) - t), 1us) << s;
  }
}

TEST(Sntp, OffsetOfAnAnswerAndTheAnswersRefused) {
  const Wall sent = Wall(std::chrono::seconds(1'800'000'000));
  const Wall received = sent + 40ms;
  const auto request = makeRequest(sent);
  EXPECT_EQ(request[0], 0x23);
  // The server is 90 s ahead; the 40 ms of the round trip are split evenly.
  const auto good = answerTo(request, sent + 90s + 20ms);
  auto offset = offsetFrom(good, sent, received);
  ASSERT_TRUE(offset) << offset.error();
  EXPECT_LE(std::chrono::abs(*offset - nanoseconds(90s)), 1us);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
    std::string reason;
  };
  auto bytes = [](auto a) { return std::vector<std::uint8_t>(a.begin(), a.end()); };
  auto other = bytes(answerTo(makeRequest(sent + 1s), sent));
  auto unsynchronised = bytes(good);
  unsynchronised[0] |= 0xc0;
  const Case cases[] = {
      {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 47), "short answer"},
      {"client mode", bytes(answerTo(request, sent, 2, 3)), "not a server's answer"},
      {"kiss-o'-death", bytes(answerTo(request, sent, 0)), "server refused (kiss-o'-death)"},
      {"unsynchronised", unsynchronised, "server is not synchronised"},
      {"another request's answer", other, "answer to another request"},
  };
  for (const auto& c : cases) {
    auto got = offsetFrom(c.answer, sent, received);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.reason) << c.name;
  }
}

// A server on loopback whose time runs `skew` ahead of the time each request says it was sent;
// `stratum` 0 makes it refuse. Each request is counted.
class Responder {
 public:
  Responder() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("responder: cannot bind");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::atomic<std::int64_t> skewSeconds{86400};
  std::atomic<std::uint8_t> stratum{2};

 private:
  void serve() {
    std::array<std::uint8_t, 512> buf{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;  // wakes to see `stop_`
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(kPacketSize)) continue;
      std::uint64_t t = 0;
      for (std::size_t i = 0; i < 8; ++i) t = (t << 8) | buf[40 + i];
      const auto a = answerTo(std::span(buf.data(), static_cast<std::size_t>(n)),
                              fromNtpTime(t) + std::chrono::seconds(skewSeconds.load()), stratum);
      ++requests_;
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Waits for `done`, polling, for at most 10 s of real time.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

struct Running {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Running() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(NtpService, KeepsTheServersOffsetAndAsksAgainEachInterval) {
  Responder server;
  testing::ManualClock clock;
  Running run;
  protocol::BuildContext ctx;
  ctx.executor = run.io.get_executor();
  std::vector<std::string> lines;
  std::mutex linesMu;
  log::Logger logger(log::LogSettings{.level = log::Level::kInfo, .output = "", .timestamp = false},
                     [&](log::Level, const std::string& line) {
                       std::lock_guard lock(linesMu);
                       lines.push_back(line);
                     });
  option::NtpOptions o;
  o.enabled = true;
  o.server = "127.0.0.1";
  o.serverPort = server.port();
  o.interval = 10min;
  NtpService ntp(o, {run.io.get_executor(), protocol::makeDialer(o.dialer, ctx), &clock, &logger});
  EXPECT_EQ(ntp.clock().wallNow(), clock.wallNow());  // no answer yet: the local time
  // Each exchange ends with its log line; the timer of the next is started after it.
  auto exchanges = [&](std::size_t n) {
    return eventually([&] {
             std::lock_guard lock(linesMu);
             return lines.size() == n;
           }) &&
           eventually([&] { return clock.pending() == 1; });
  };

  ntp.start();
  ASSERT_TRUE(exchanges(1));
  EXPECT_EQ(ntp.synchronised(), 1);
  EXPECT_LE(std::chrono::abs(ntp.offset() - nanoseconds(24h)), 1us);
  EXPECT_LE(std::chrono::abs(ntp.clock().wallNow() - clock.wallNow() - 24h), 1us);
  EXPECT_EQ(ntp.clock().now(), clock.now());  // durations keep the local clock

  // The next exchange waits for the interval on the clock.
  clock.advance(10min - 1ms);
  EXPECT_EQ(clock.pending(), 1u);
  server.skewSeconds = 2 * 86400;
  clock.advance(1ms);
  ASSERT_TRUE(exchanges(2));
  EXPECT_EQ(ntp.synchronised(), 2);
  EXPECT_LE(std::chrono::abs(ntp.offset() - nanoseconds(48h)), 1us);
  EXPECT_EQ(server.requests(), 2);

  // A refusal keeps the last offset and says why.
  server.stratum = 0;
  clock.advance(10min);
  ASSERT_TRUE(exchanges(3));
  {
    std::lock_guard lock(linesMu);
    EXPECT_NE(lines.back().find("kiss-o'-death"), std::string::npos) << lines.back();
  }
  EXPECT_EQ(ntp.synchronised(), 2);
  EXPECT_LE(std::chrono::abs(ntp.offset() - nanoseconds(48h)), 1us);

  // Closed, it asks no more.
  ntp.close();
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(NtpService, AnInstanceRunsTheSectionAndLeavesTheSystemClockAlone) {
  Responder server;
  testing::ManualClock clock;
  nlohmann::json config = {{"log", {{"level", "error"}}},
                           {"ntp",
                            {{"enabled", true},
                             {"server", "127.0.0.1"},
                             {"server_port", server.port()},
                             {"interval", "1h"}}}};
  BoxOptions options;
  options.clock = &clock;
  auto box = Box::create(engine::testing::configFrom(config), std::move(options));
  box->start();
  EXPECT_TRUE(eventually([&] { return server.requests() == 1; }));
  box->close();

  // Setting the system clock is accepted with a warning, and the clock is left alone.
  config["ntp"]["write_to_system"] = true;
  config["log"]["level"] = "warn";
  std::vector<std::string> warnings;
  BoxOptions noting;
  noting.platformWriter = [&](log::Level level, const std::string& line) {
    if (level == log::Level::kWarn) warnings.push_back(line);
  };
  Box::create(engine::testing::configFrom(config), std::move(noting))->close();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("ntp.write_to_system has no effect"), std::string::npos)
      << warnings[0];
}

}  // namespace
}  // namespace engine::ntp
