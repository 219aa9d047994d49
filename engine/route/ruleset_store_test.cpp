// Remote rule sets against an HTTP server on loopback: the download goes through the dialer of
// its "download_detour", the file is kept on disk, refreshes follow "update_interval" on a
// virtual clock, and a bad download never replaces the good set or its kept copy.
#include "engine/exec/coro_warnings.h"

#include "engine/route/ruleset_store.h"
#include "engine/testing/box_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/route/ruleset_rule.h"
#include "engine/route/ruleset_source.h"
#include "base/testing/temp_dir.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::route {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;

// Serves `body` with `status` for every GET, one request per connection.
class FileServer {
 public:
  FileServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    thread_.join();
  }
  void set(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  uint16_t port;
  std::atomic<int> requests{0};

 private:
  void serve() {
    while (true) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      ++requests;
      std::string resp;
      {
        std::lock_guard lock(mu_);
        resp = "HTTP/1.1 " + std::to_string(status_) +
               " X\r\nContent-Length: " + std::to_string(body_.size()) +
               "\r\nConnection: close\r\n\r\n" + body_;
      }
      asio::write(s, asio::buffer(resp), ec);
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The dialer a "download_detour" names: plain TCP, counting its dials.
class CountingDialer final : public adapter::Dialer {
 public:
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& to,
                                            const adapter::Metadata&) override {
    ++dials;
    auto socket = co_await transport::connectTcp(to, std::chrono::seconds(5));
    co_return std::make_unique<transport::TcpStream>(std::move(socket));
  }
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr&,
                                                     const adapter::Metadata&) override {
    throw std::runtime_error("no UDP here");
  }
  std::atomic<int> dials{0};
};

std::string srs(const std::string& suffix) {
  auto set =
      readSourceRuleSet(R"({"version": 2, "rules": [{"domain_suffix": ")" + suffix + R"("}]})");
  return *writeBinaryRuleSet(*set);
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct RemoteFixture : ::testing::Test {
  RemoteFixture() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {
    deps.executor = io.get_executor();
    deps.cacheDir = dir / "cache";
    deps.clock = [this] { return now; };
    deps.dialer = [this](const std::string& detour) -> adapter::DialerPtr {
      detours.push_back(detour);
      return detour == "proxy" ? dialer : nullptr;
    };
  }
  ~RemoteFixture() override {
    work.reset();
    io.stop();
    thread.join();
  }
  json entries(const std::string& detour = "proxy") {
    return json::array({{{"type", "remote"},
                         {"tag", "ads"},
                         {"format", "binary"},
                         {"url", "http://127.0.0.1:" + std::to_string(server.port) + "/ads.srs"},
                         {"download_detour", detour},
                         {"update_interval", "1h"}}});
  }
  std::vector<std::string> refresh(RuleSetStore& store) {
    return asio::co_spawn(io, store.refreshDue(), asio::use_future).get();
  }
  static bool matches(RuleSetStore& store, const std::string& host) {
    adapter::Metadata m;
    m.destination = adapter::Socksaddr::fromHostPort(host, 443);
    return store.match("ads", m);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  base::testing::TempDir temp{"ruleset-store"};
  fs::path dir = temp.path();
  FileServer server;
  std::shared_ptr<CountingDialer> dialer = std::make_shared<CountingDialer>();
  std::vector<std::string> detours;
  std::chrono::steady_clock::time_point now{};
  RuleSetStoreDeps deps;
};

TEST_F(RemoteFixture, DownloadsKeepsAndRefreshesOnTheInterval) {
  server.set(200, srs("first.test"));
  RuleSetStore store(engine::testing::ruleSetsFrom(entries()), deps);
  EXPECT_TRUE(store.load().empty());
  EXPECT_FALSE(store.known("ads"));

  EXPECT_TRUE(refresh(store).empty());
  EXPECT_TRUE(matches(store, "www.first.test"));
  EXPECT_EQ(detours, std::vector<std::string>{"proxy"});
  EXPECT_EQ(dialer->dials, 1);
  EXPECT_EQ(readFile(store.keptPath("ads")), srs("first.test"));

  // Not due before the interval has passed; due after.
  server.set(200, srs("second.test"));
  now += std::chrono::minutes(59);
  EXPECT_TRUE(refresh(store).empty());
  EXPECT_EQ(server.requests, 1);
  now += std::chrono::minutes(2);
  EXPECT_TRUE(refresh(store).empty());
  EXPECT_EQ(server.requests, 2);
  EXPECT_TRUE(matches(store, "second.test"));
  EXPECT_FALSE(matches(store, "first.test"));
  EXPECT_EQ(readFile(store.keptPath("ads")), srs("second.test"));

  // Bad downloads: an error each, and the good set and its kept copy stay.
  struct Bad {
    int status;
    std::string body;
    const char* want;
  } bad[] = {
      {200, srs("third.test").substr(0, 20), "downloaded file is bad"},
      {200, "{\"version\": 2, \"rules\": [", "downloaded file is bad"},
      {404, srs("third.test"), "HTTP status 404"},
  };
  for (const auto& b : bad) {
    server.set(b.status, b.body);
    now += std::chrono::hours(1);
    auto errors = refresh(store);
    ASSERT_EQ(errors.size(), 1u) << b.want;
    EXPECT_NE(errors[0].find(b.want), std::string::npos) << errors[0];
    EXPECT_TRUE(matches(store, "second.test")) << b.want;
    EXPECT_EQ(readFile(store.keptPath("ads")), srs("second.test")) << b.want;
  }
  // A failed attempt waits for the next interval too.
  server.set(200, srs("third.test"));
  int before = server.requests;
  EXPECT_TRUE(refresh(store).empty());
  EXPECT_EQ(server.requests, before);

  // Another instance over the same directory starts from the kept copy, without downloading.
  RuleSetStore again(engine::testing::ruleSetsFrom(entries()), deps);
  EXPECT_TRUE(again.load().empty());
  EXPECT_TRUE(matches(again, "second.test"));
  EXPECT_TRUE(refresh(again).empty());
  EXPECT_EQ(server.requests, before);
}

// The initial file serves from the start until the first download replaces it; a kept copy
// wins over it.
TEST_F(RemoteFixture, AnInitialFileServesUntilTheFirstDownload) {
  const fs::path initial = dir / "initial.srs";
  {
    std::ofstream out(initial, std::ios::binary);
    out << srs("initial.test");
  }
  json sets = entries();
  sets[0]["initial_path"] = initial.string();
  server.set(200, srs("first.test"));
  RuleSetStore store(engine::testing::ruleSetsFrom(sets), deps);
  EXPECT_TRUE(store.load().empty());
  EXPECT_TRUE(matches(store, "initial.test"));
  EXPECT_TRUE(refresh(store).empty());
  EXPECT_EQ(server.requests, 1);
  EXPECT_TRUE(matches(store, "first.test"));
  EXPECT_FALSE(matches(store, "initial.test"));

  RuleSetStore again(engine::testing::ruleSetsFrom(sets), deps);
  EXPECT_TRUE(again.load().empty());
  EXPECT_TRUE(matches(again, "first.test"));
  EXPECT_FALSE(matches(again, "initial.test"));

  sets[0]["initial_path"] = (dir / "missing.srs").string();
  fs::remove(store.keptPath("ads"));
  RuleSetStore missing(engine::testing::ruleSetsFrom(sets), deps);
  auto errors = missing.load();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("rule-set ads"), std::string::npos) << errors[0];
}

TEST_F(RemoteFixture, AMissingDetourIsAnErrorAndNothingIsKept) {
  server.set(200, srs("first.test"));
  RuleSetStore store(engine::testing::ruleSetsFrom(entries("nowhere")), deps);
  auto errors = refresh(store);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("download_detour not found: nowhere"), std::string::npos) << errors[0];
  EXPECT_FALSE(store.known("ads"));
  EXPECT_FALSE(fs::exists(store.keptPath("ads")));
  EXPECT_EQ(server.requests, 0);
}

}  // namespace
}  // namespace engine::route
