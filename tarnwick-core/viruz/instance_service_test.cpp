#include "tarnwick-core/viruz/instance_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/peers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_http_server.h"
#include "engine/box.h"

namespace tarnwick::viruz {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;

TEST(PingAverage, AveragesSuccessesAndGivesUpEarly) {
  struct Case {
    const char* label;
    int count;
    std::vector<int> pings;  // ms; -1 fails
    std::optional<int64_t> want;
    int pingsMade;
  };
  const Case cases[] = {
      {"three failures then a success", 4, {-1, -1, -1, 150}, 150, 4},
      {"four failures", 4, {-1, -1, -1, -1}, std::nullopt, 4},
      {"ten failures give up at the seventh", 10, std::vector<int>(10, -1), std::nullopt, 7},
      {"one failure of one", 1, {-1}, std::nullopt, 1},
      {"mean is cut to whole ms", 3, {10, 11, -1}, 10, 3},
      {"a late failure is skipped", 4, {100, -1, -1, -1}, 100, 4},
      {"zero count", 0, {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    int made = 0;
    auto r = PingAverageOf(c.count, [&]() -> hcommon::Result<std::chrono::nanoseconds> {
      int ms = c.pings.at(static_cast<size_t>(made++));
      if (ms < 0) return hcommon::fail("timed out");
      return std::chrono::milliseconds(ms) + 999us;  // sub-millisecond parts are cut
    });
    EXPECT_EQ(made, c.pingsMade) << c.label;
    if (c.want) {
      ASSERT_TRUE(r) << c.label;
      EXPECT_EQ(r->count(), *c.want) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message,
                c.count <= 0 ? "count must be greater than 0" : "ping average failed")
          << c.label;
    }
  }
}

TEST(DurationText, ShortFormWithUnit) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},       {-1ns, "-1ns"},
      {999ns, "999ns"},  {1500ns, "1.5\xC2\xB5s"},
      {150ms, "150ms"},  {12345678ns, "12.345678ms"},
      {1500ms, "1.5s"},  {90s, "1m30s"},
      {3600s, "1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
}

// The engine's directories for one test: its log output ("box.log", relative) lands in a folder
// of the test's own, not in the process's working directory or a folder an earlier test set and
// removed.
class EngineDirectories {
 public:
  EngineDirectories() : before_(engine::globalSetup()) {
    engine::setup({dir_.path(), dir_.path(), dir_.path()});
  }
  ~EngineDirectories() { engine::setup(before_); }

 private:
  base::testing::TempDir dir_{"vex-instance"};
  engine::GlobalSetup before_;
};

TEST(InstanceService, FetchesThroughItsOwnPortUntilClosed) {
  EngineDirectories directories;
  TestHttpServer server;
  server.set("/check", TestReply{204});
  server.set("/page", TestReply{200, {}, "hello"});
  server.set("/gone", TestReply{404, {}, "missing"});
  InstanceDeps deps;
  deps.checkUrl = server.url("/check");
  deps.pause = [](std::chrono::milliseconds) {};
  // A profile in the engine's own format with one direct outbound.
  auto instance =
      RunInstanceString(nullptr, R"({"outbounds": [{"type": "direct", "tag": "out"}]})", deps);
  ASSERT_TRUE(instance) << instance.error().message;
  const uint16_t port = (*instance)->ListenPort;
  EXPECT_TRUE(base::testing::canConnect(port));
  EXPECT_EQ(server.count("/check"), 1u) << "one warm-up ping";

  auto page = (*instance)->ContentFromURL("GET", server.url("/page"), 2s);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(*page, "hello");
  auto empty = (*instance)->ContentFromURL("GET", server.url("/check"), 2s);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");
  auto gone = (*instance)->ContentFromURL("GET", server.url("/gone"), 2s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "request failed with status code: 404");
  EXPECT_EQ((*instance)->ContentFromURL("", server.url("/page"), 2s).error().message,
            "empty method");
  EXPECT_EQ((*instance)->ContentFromURL("GET", "", 2s).error().message, "empty url");

  auto ping = (*instance)->Ping(server.url("/check"));
  ASSERT_TRUE(ping) << ping.error().message;
  EXPECT_GT(ping->count(), 0);
  EXPECT_EQ(server.lastRequest("/check").method, "HEAD");

  ASSERT_TRUE((*instance)->Close());
  EXPECT_FALSE(base::testing::canConnect(port)) << "closing frees the port";
}

TEST(InstanceService, BuildFailuresAreReturned) {
  config::CoreOptions legacy = config::DefaultCoreOptions();
  legacy.ExecuteConfigAsIs = false;
  struct Case {
    const config::CoreOptions* options;
    std::string text;
  };
  const Case cases[] = {{nullptr, R"({"outbounds": [{"type": "no-such-kind"}]})"},
                        {nullptr, "not json"},
                        {&legacy, "::: neither yaml nor json :::"}};
  for (const auto& c : cases) {
    InstanceDeps deps;
    deps.pause = [](std::chrono::milliseconds) {};
    auto r = RunInstanceString(c.options, c.text, deps);
    EXPECT_FALSE(r) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::viruz
