// The accept loop under pressure: past its connection budget it refuses nobody; it stops
// accepting (the clients wait in the backlog, their connections open), logs the pause, and takes
// the waiting clients in turn as earlier connections end. And the memory-limit mode serves far
// more connections at once than the count it used to refuse past.
#include "engine/protocol/listener.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <mutex>
#include <thread>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Whether the listener's side has ended a client's connection, without blocking.
bool endedByListener(tcp::socket& s) {
  char buf[64];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool contains(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(TcpListener, PastItsBudgetItPausesAcceptingAndRefusesNobody) {
  auto lines = std::make_shared<LogLines>();
  log::LogSettings ls;
  ls.disabled = true;
  auto logger = std::make_shared<log::Logger>(ls, [lines](log::Level, const std::string& line) {
    std::lock_guard lock(lines->mu);
    lines->lines.push_back(line);
  });
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  constexpr std::size_t kBudget = 3;
  auto listener = std::make_shared<TcpListener>(io.get_executor(), "inbound/test", logger, kBudget);
  listener->open({asio::ip::make_address("127.0.0.1"), 0});  // any free port
  const uint16_t port = listener->localEndpoint().port();
  std::atomic<int> served{0};
  // Each connection lives until its client closes it.
  listener->start([&](adapter::StreamPtr s, std::shared_ptr<Handshake> hs) -> adapter::Task<void> {
    hs->stream = nullptr;
    ++served;
    char buf[64];
    while (co_await s->readSome(asio::buffer(buf)) > 0) {
    }
  });

  asio::io_context clientIo;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back(clientIo);
    clients.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  ASSERT_TRUE(base::testing::waitFor([&] { return served == int(kBudget); }));
  EXPECT_TRUE(base::testing::waitFor([&] { return lines->contains("pausing accept"); }));
  EXPECT_EQ(listener->active(), kBudget);
  for (auto& c : clients)
    EXPECT_FALSE(endedByListener(c)) << "a client past the budget was refused";

  // Each connection that ends lets one waiting client in.
  clients[0].close();
  ASSERT_TRUE(base::testing::waitFor([&] { return served == int(kBudget) + 1; }));
  EXPECT_TRUE(base::testing::waitFor([&] { return lines->contains("accepting again"); }));
  clients[1].close();
  clients[2].close();
  ASSERT_TRUE(base::testing::waitFor([&] { return served == 6; })) << served.load();
  for (std::size_t i = 3; i < clients.size(); ++i) EXPECT_FALSE(endedByListener(clients[i]));
  for (auto& c : clients) c.close();
  EXPECT_TRUE(base::testing::waitFor([&] { return listener->active() == 0; }));
  listener->close();
  guard.reset();
  io.stop();
  loop.join();
}

TEST(TcpListener, TheDefaultBudgetFollowsTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (rlim_t soft : {rlim_t(1024), rlim_t(4096)}) {
    if (soft > saved.rlim_max) continue;
    rlimit rl = saved;
    rl.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    const std::size_t budget = TcpListener::budgetFromDescriptorLimit();
    // Room for every connection's two sockets within the limit with a reserve beside them, and
    // most of the limit used (an idle connection holds no pipe).
    EXPECT_LE(budget * 2 + 128, soft) << soft;
    EXPECT_GE(budget * 2, soft * 4 / 5) << soft;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Where accepted connections run: a connection that comes alone stays on the first executor
// (the listener's own), connections open at once spread over the executors, and one placed on
// another executor is accepted straight onto it (it is served on that executor's thread, carries
// its bytes, and knows its client's address). The contexts are made for one thread each, as the
// instance's are, so the connections run without strands of their own. The counts fall back as
// the connections end.
TEST(TcpListener, ConnectionsGoToTheLeastLoadedExecutor) {
  log::LogSettings ls;
  ls.disabled = true;
  auto logger = std::make_shared<log::Logger>(ls);
  asio::io_context first(1), second(1);
  auto firstGuard = asio::make_work_guard(first);
  auto secondGuard = asio::make_work_guard(second);
  std::thread firstLoop([&] { first.run(); });
  std::thread secondLoop([&] { second.run(); });
  LeastLoadedPlaces places({first.get_executor(), second.get_executor()});
  auto listener = std::make_shared<TcpListener>(first.get_executor(), "inbound/test", logger, 0,
                                                [places] { return places.next(); });
  listener->open({asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = listener->localEndpoint().port();
  std::mutex mu;
  std::vector<std::thread::id> servedOn;
  std::vector<uint16_t> clientPorts;  // as each connection's stream knows its client
  // Each connection echoes what it reads until its client closes it.
  listener->start([&](adapter::StreamPtr s, std::shared_ptr<Handshake> hs) -> adapter::Task<void> {
    hs->stream = nullptr;
    {
      std::lock_guard lock(mu);
      servedOn.push_back(std::this_thread::get_id());
      boost::system::error_code ec;
      auto* tcp = dynamic_cast<transport::TcpStream*>(s.get());
      clientPorts.push_back(tcp ? tcp->remoteEndpoint(ec).port() : 0);
    }
    char buf[64];
    for (;;) {
      std::size_t n = co_await s->readSome(asio::buffer(buf));
      if (n == 0) break;
      co_await s->writeAll(asio::buffer(buf, n));
    }
  });
  const auto firstThread = firstLoop.get_id(), secondThread = secondLoop.get_id();
  asio::io_context clientIo;
  auto echoes = [&](tcp::socket& c, const std::string& text) {
    asio::write(c, asio::buffer(text));
    std::string back(text.size(), '\0');
    asio::read(c, asio::buffer(back));
    return back == text;
  };

  for (int i = 0; i < 3; ++i) {
    tcp::socket c(clientIo);
    c.connect({asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(echoes(c, "alone " + std::to_string(i)));
    c.close();
    ASSERT_TRUE(base::testing::waitFor([&] { return listener->active() == 0; }));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(servedOn, std::vector<std::thread::id>(3, firstThread));
    servedOn.clear();
  }
  EXPECT_EQ(places.load(0), 0u);

  std::vector<tcp::socket> crowd;
  std::vector<uint16_t> crowdPorts;
  for (int i = 0; i < 4; ++i) {
    crowd.emplace_back(clientIo);
    crowd.back().connect({asio::ip::make_address("127.0.0.1"), port});
    crowdPorts.push_back(crowd.back().local_endpoint().port());
    EXPECT_TRUE(echoes(crowd.back(), "together " + std::to_string(i)));
  }
  EXPECT_EQ(places.load(0), 2u);
  EXPECT_EQ(places.load(1), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(servedOn.begin(), servedOn.end(), firstThread), 2);
    EXPECT_EQ(std::count(servedOn.begin(), servedOn.end(), secondThread), 2);
    EXPECT_EQ(std::vector<uint16_t>(clientPorts.end() - 4, clientPorts.end()), crowdPorts);
  }
  for (auto& c : crowd) c.close();
  EXPECT_TRUE(base::testing::waitFor([&] { return places.load(0) == 0 && places.load(1) == 0; }));
  listener->close();
  firstGuard.reset();
  secondGuard.reset();
  first.stop();
  second.stop();
  firstLoop.join();
  secondLoop.join();
}

// The memory-limit mode answers the greeting of every client of a crowd larger than the count it
// once refused past (512).
TEST(TcpListener, TheMemoryLimitModeServesACrowdOfConnections) {
  constexpr int kClients = 700;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlim_t needed = 8 * kClients;  // both ends of each connection, in one process
  if (rl.rlim_cur < needed) {
    if (rl.rlim_max < needed) GTEST_SKIP() << "descriptor limit too low: " << rl.rlim_max;
    rl.rlim_cur = needed;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  const uint16_t port = base::testing::freePort();
  setMemoryLimit(true);
  const nlohmann::json config = {
      {"log", {{"disabled", true}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}}};
  auto box = Box::create(testing::configFrom(config));
  setMemoryLimit(false);
  box->start();
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(io);
    clients.back().connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(clients.back(), asio::buffer("\x05\x01\x00", 3));
  }
  int answered = 0;
  for (auto& c : clients) {
    // Each read is bounded: the engine answers at once or, when it has cut a client off, ends it.
    c.non_blocking(true);
    char choice[2];
    std::size_t got = 0;
    bool ended = false;
    base::testing::waitFor([&] {
      ssize_t n = ::recv(c.native_handle(), choice + got, sizeof choice - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
      if (n == 0) ended = true;
      return got == sizeof choice || ended;
    });
    if (got == sizeof choice && choice[0] == 5 && choice[1] == 0) ++answered;
  }
  EXPECT_EQ(answered, kClients);
  for (auto& c : clients) c.close();
  box->close();
}

}  // namespace
}  // namespace engine::protocol
