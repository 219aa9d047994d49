#include "tarnwick-core/viruz/standalone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/testing/test_http_server.h"
#include "tarnwick-core/testing/core_fixture.h"

namespace tarnwick::viruz {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;

TEST(StandaloneInterval, HeaderThenBodyLineThenNone) {
  using H = hcommon::request::HeaderMap;
  struct Case {
    const char* label;
    H headers;
    std::string body;
    std::optional<int64_t> want;  // none: an error
  };
  const Case cases[] = {
      {"header", {{"Profile-Update-Interval", {"6"}}}, "#profile-update-interval: 12\n", 6},
      {"body line with spaces around", {}, "{\n   #profile-update-interval: 12   \n}", 12},
      {"slash body line", {}, "//profile-update-interval:3\n", 3},
      {"first matching line wins",
       {},
       "#profile-update-interval: 2\n#profile-update-interval: 9",
       2},
      {"empty header falls back to the body",
       {{"Profile-Update-Interval", {""}}},
       "#profile-update-interval: 4",
       4},
      {"nothing", {}, "{}", 0},
      {"bad header", {{"Profile-Update-Interval", {"abc"}}}, "", std::nullopt},
      {"bad body line", {}, "#profile-update-interval: 1.5\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = extractRefreshInterval(c.headers, c.body);
    if (c.want) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message;
      EXPECT_EQ(*r, *c.want) << c.label;
    } else {
      EXPECT_FALSE(r) << c.label;
    }
  }
}

using testing::ManualStop;

class Standalone : public testing::CoreFixture {
 protected:
  StandaloneDeps deps() {
    StandaloneDeps d;
    d.core = core.get();
    d.clock = refreshClock;
    d.stop = stop;
    d.directory = dir;
    d.apiPort = 40001;  // only written into the configuration: the fake engine opens nothing
    d.downloadLimit = 2s;
    d.out = &out;
    return d;
  }

  // Runs RunStandalone on its own thread.
  std::future<hcommon::Status> run(const std::string& source, const config::CoreOptions* options) {
    return std::async(std::launch::async, [this, source, options] {
      return RunStandalone("", source, options, deps());
    });
  }

  nlohmann::json startedConfig(size_t i) {
    return nlohmann::json::parse(engine->configurations.at(i));
  }

  static std::string profile(const std::string& tag) {
    return R"({"log": {"level": "info", "output": "box.log"},
               "outbounds": [{"type": "direct", "tag": ")" +
           tag + R"("}]})";
  }

  TestHttpServer server;
  std::shared_ptr<testing::FakeClock> refreshClock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<ManualStop> stop = std::make_shared<ManualStop>();
  std::ostringstream out;
};

TEST_F(Standalone, RefreshRestartsOnlyOnChangedContent) {
  server.set("/cfg", TestReply{200, {{"profile-update-interval", "1"}}, profile("a")});
  auto done = run(server.url("/cfg"), nullptr);
  refreshClock->WaitForSleepCalls(1);
  ASSERT_EQ(engine->configurations.size(), 1u);

  refreshClock->Advance(1h);  // same text: no restart
  refreshClock->WaitForSleepCalls(2);
  EXPECT_EQ(server.count("/cfg"), 2u);
  EXPECT_EQ(engine->configurations.size(), 1u);

  server.set("/cfg", TestReply{200, {{"profile-update-interval", "1"}}, profile("b")});
  refreshClock->Advance(1h);
  refreshClock->WaitForSleepCalls(3);
  ASSERT_EQ(engine->configurations.size(), 2u);
  EXPECT_EQ(engine->made.at(0)->closed.load(), 1) << "the old engine is stopped first";
  EXPECT_EQ(startedConfig(1)["outbounds"][0]["tag"], "b");

  server.set("/cfg", TestReply{500, {}, profile("c")});
  refreshClock->Advance(1h);  // a failed refresh keeps the engine and tries again later
  refreshClock->WaitForSleepCalls(4);
  EXPECT_EQ(engine->configurations.size(), 2u);

  stop->Trigger();
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(core->state(), CoreStates::STOPPED);
  EXPECT_EQ(engine->made.at(1)->closed.load(), 1);
  EXPECT_NE(out.str().find("Refresh interval: 1\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Waiting for CTRL+C to stop\n"), std::string::npos);
  EXPECT_NE(out.str().find("CTRL+C recived-->stopping\n"), std::string::npos);
}

TEST_F(Standalone, NoIntervalMeansNoRefresh) {
  server.set("/cfg", TestReply{200, {{"profile-update-interval", "abc"}}, profile("a")});
  auto done = run(server.url("/cfg"), nullptr);
  stop->WaitUntilWaiting();
  refreshClock->Advance(24h);
  stop->Trigger();
  ASSERT_TRUE(done.get());
  EXPECT_EQ(server.count("/cfg"), 1u);
  EXPECT_NE(out.str().find("Refresh interval: 0\n"), std::string::npos) << out.str();
  // Subscription servers choose the profile format by the trailing tokens.
  EXPECT_EQ(server.lastRequest("/cfg").header("User-Agent"),
            "Tarnwick/2.2.0 (linux) like ClashMeta v2ray sing-box");
}

// A Clash file run in a directory holding none, or some, of the bundled rule-set files: the
// started configuration names only the files that are there, and no rule matches by one that is
// not.
class StandaloneRuleSets : public Standalone {
 protected:
  // The rule sets of the started configuration, with `files` in the directory; each rule may
  // name only those.
  std::vector<std::string> startedRuleSets(const std::vector<std::string>& files) {
    const std::string file = dir + "/profile.yaml";
    std::ofstream(file) << "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 9}\n";
    std::filesystem::create_directories(dir + "/rule-set");
    for (const auto& name : files) std::ofstream(dir + "/rule-set/" + name + ".srs") << "x";
    options_ = config::DefaultCoreOptions();
    options_.ExecuteConfigAsIs = false;  // the builder's path, which names the rule sets
    auto done = run(file, &options_);
    stop->Trigger();  // the run ends as soon as it waits
    auto st = done.get();
    EXPECT_TRUE(st) << st.error().message << "\n" << out.str();
    if (engine->configurations.size() != 1u) {
      ADD_FAILURE() << engine->configurations.size() << " starts";
      return {};
    }
    auto cfg = startedConfig(0);
    std::vector<std::string> sets;
    for (const auto& set : cfg["route"].value("rule_set", nlohmann::json::array()))
      sets.push_back(set["tag"]);
    for (const auto& rule : cfg["route"]["rules"]) {
      for (const auto& tag : rule.value("rule_set", nlohmann::json::array())) {
        EXPECT_NE(std::find(sets.begin(), sets.end(), tag), sets.end()) << rule.dump();
      }
    }
    return sets;
  }
  config::CoreOptions options_;
};

TEST_F(StandaloneRuleSets, NoneWhereTheDirectoryHoldsNone) {
  EXPECT_EQ(startedRuleSets({}), std::vector<std::string>{});
}

TEST_F(StandaloneRuleSets, TheOnesTheDirectoryHolds) {
  EXPECT_EQ(startedRuleSets({"geoip-cn", "geosite-cn"}),
            (std::vector<std::string>{"geoip-cn", "geosite-cn"}));
}

TEST_F(Standalone, ServesTheApiWithAMaskedSecret) {
  const std::string file = dir + "/profile.json";
  std::ofstream(file) << profile("a");
  config::CoreOptions options = config::DefaultCoreOptions();
  options.ClashApiSecret = "s3cr3t-value-42";
  auto done = run(file, &options);
  stop->WaitUntilWaiting();
  stop->Trigger();
  ASSERT_TRUE(done.get());
  ASSERT_EQ(engine->configurations.size(), 1u);
  auto cfg = startedConfig(0);
  EXPECT_EQ(cfg["experimental"], (nlohmann::json{{"clash_api",
                                                  {{"external_controller", "127.0.0.1:40001"},
                                                   {"external_ui", "webui"},
                                                   {"secret", "s3cr3t-value-42"}}}}));
  EXPECT_FALSE(cfg["log"].contains("output")) << "the engine logs to the console";
  EXPECT_NE(out.str().find("Open http://localhost:40001/ui/?secret=s3****** in your browser"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("s3cr3t-value-42"), std::string::npos) << "never printed in full";
}

TEST_F(Standalone, GeneratedSecretIsKeptPrivately) {
  const std::string file = dir + "/profile.json";
  std::ofstream(file) << profile("a");
  config::CoreOptions options = config::DefaultCoreOptions();
  options.AllowConnectionFromLAN = true;
  auto done = run(file, &options);
  stop->WaitUntilWaiting();
  stop->Trigger();
  ASSERT_TRUE(done.get());
  auto api = startedConfig(0)["experimental"]["clash_api"];
  EXPECT_EQ(api["external_controller"], "0.0.0.0:40001");
  std::string secret = api["secret"];
  EXPECT_EQ(secret.size(), 16u);
  std::ifstream in(dir + "/data/web-secret");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, secret);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/data/web-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(out.str().find(secret), std::string::npos);
}

TEST_F(Standalone, FailuresEndTheRunWithTheirError) {
  const std::string good = dir + "/good.json";
  std::ofstream(good) << profile("a");
  const std::string broken = dir + "/broken.json";
  std::ofstream(broken) << R"({"outbounds": [{"type": "direct", "unknown-key": 1}]})";
  server.set("/404", TestReply{404, {}, profile("a")});
  struct Case {
    std::string source;
    bool engineFails;
    std::string printed;
  };
  const Case cases[] = {
      {dir + "/missing.json", false, "Error in read and build config failed to read config file"},
      {broken, false, "Error in read and build config "},
      {server.url("/404"), false, "unexpected response status: 404 Not Found"},
      {"ftp://127.0.0.1/cfg", false, "failed to read config file"},
      {good, true, "Error starting the engine: "},
  };
  for (const auto& c : cases) {
    out.str("");
    engine->createError =
        c.engineFails ? std::optional<std::string>("no engine today") : std::nullopt;
    auto st = RunStandalone("", c.source, nullptr, deps());
    EXPECT_FALSE(st) << c.source;
    EXPECT_NE(out.str().find(c.printed), std::string::npos) << c.source << ": " << out.str();
    EXPECT_EQ(out.str().find("Waiting for CTRL+C"), std::string::npos) << c.source;
  }
}

}  // namespace
}  // namespace tarnwick::viruz
