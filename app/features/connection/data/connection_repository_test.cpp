#include "app/features/connection/data/connection_repository.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/test_support.h"
#include "app/features/connection/testing/fake_connection_core.h"
#include "app/features/profile/data/profile_repository.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "base/testing/temp_dir.h"

namespace app::features::connection {
namespace {

namespace cf = connection_failure;
using singbox::SingboxConfigOption;
using singbox::SingboxStatus;
using std::chrono::seconds;

constexpr char kProfileId[] = "0b8f5c1e-2c4d-4e6f-8a9b-1c2d3e4f5a6b";
constexpr char kProfileConfig[] = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";

class Privilege final : public ConnectionPlatformSource {
 public:
  bool answer = true;
  int asked = 0;
  tk::Future<bool> checkPrivilege() override {
    ++asked;
    return tk::makeValueFuture(answer);
  }
};

class RuleSets final : public RuleSetRefresher {
 public:
  explicit RuleSets(std::vector<std::string>& calls) : calls_(calls) {}
  bool seedFails = false;
  tk::Future<void> seedLocal(const std::filesystem::path&) override {
    calls_.push_back("seedLocal");
    if (seedFails)
      return tk::makeErrorFuture<void>(std::make_exception_ptr(std::runtime_error("disk")));
    return tk::makeReadyFuture();
  }
  tk::Future<void> updateFromRemote(const std::filesystem::path&) override {
    calls_.push_back("updateFromRemote");
    return tk::makeErrorFuture<void>(std::make_exception_ptr(std::runtime_error("offline")));
  }

 private:
  std::vector<std::string>& calls_;
};

class Region final : public RuntimeRegionSource {
 public:
  std::optional<std::string> answer;
  bool hang = false;
  bool fail = false;
  tk::Future<std::optional<std::string>> resolveProfileRegion(const std::string&) override {
    if (hang) return tk::Promise<std::optional<std::string>>().future();
    if (fail) {
      return tk::makeErrorFuture<std::optional<std::string>>(
          std::make_exception_ptr(std::runtime_error("no resolver")));
    }
    return tk::makeValueFuture(answer);
  }
};

SingboxConfigOption systemProxyOptions() {
  SingboxConfigOption o;
  o.region = "cn";
  o.connectionTestUrl = "http://127.0.0.1:1/generate_204";
  o.setSystemProxy = true;
  return o;
}

SingboxConfigOption tunOptions() {
  return systemProxyOptions().copyWith([](SingboxConfigOption& o) {
    o.setSystemProxy = false;
    o.enableTun = true;
  });
}

struct Fixture {
  base::testing::TempDir dir;
  tk::VirtualClock clock;
  std::shared_ptr<testing::FakeConnectionCore> core =
      std::make_shared<testing::FakeConnectionCore>();
  std::shared_ptr<Privilege> privilege = std::make_shared<Privilege>();
  std::shared_ptr<RuleSets> ruleSets = std::make_shared<RuleSets>(core->calls);
  std::shared_ptr<Region> region = std::make_shared<Region>();
  SingboxConfigOption options = systemProxyOptions();
  bool optionsFail = false;
  std::shared_ptr<ConnectionRepositoryImpl> repo;
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();

  Fixture() {
    ConnectionRepositoryDeps deps;
    deps.directories = {dir.path() / "base", dir.path() / "tmp", dir.path() / "work"};
    deps.singboxService = core;
    deps.platformSource = privilege;
    deps.configOptionRepository =
        std::make_shared<const config_option::ConfigOptionRepository>([this] {
          if (optionsFail) throw std::runtime_error("broken preferences");
          return options;
        });
    deps.ruleSets = ruleSets;
    deps.regionSource = region;
    deps.clock = &clock;
    repo = std::make_shared<ConnectionRepositoryImpl>(std::move(deps));
    writeProfile(kProfileConfig);
  }

  std::filesystem::path profileFile() const {
    return dir.path() / "work" / "configs" / (std::string(kProfileId) + ".json");
  }
  void writeProfile(std::string_view text) const {
    std::filesystem::create_directories(profileFile().parent_path());
    std::ofstream(profileFile(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string startCall(const char* op = "start") const {
    return std::string(op) + "(" + profileFile().string() + ",0)";
  }

  template <class T>
  T wait(tk::Future<T> f) {
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    return f.value();
  }
  ConnectionResult<tk::Unit> connect(std::optional<std::string> testUrl = std::nullopt) {
    return wait(repo->connect(kProfileId, false, testUrl));
  }
  ConnectionResult<tk::Unit> reconnect() { return wait(repo->reconnect(kProfileId, false)); }
  // Lets the loop run without moving the clock.
  void settle() { tk::drainMainLoop(); }
  bool logged(const std::string& text) const {
    for (const auto& t : logs->texts()) {
      if (t == text) return true;
    }
    return false;
  }
};

void expectFailure(const ConnectionResult<tk::Unit>& r, const ConnectionFailurePtr& expected) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(sameFailure(r.error(), expected)) << r.error()->toString();
}

TEST(ConnectionRepository, ConnectSeedsSetsUpAppliesStartsThenRefreshes) {
  Fixture f;
  ASSERT_TRUE(f.connect().has_value());
  f.settle();
  const std::vector<std::string> expected = {"seedLocal",
                                             "setup(" + (f.dir.path() / "work").string() + ",0)",
                                             "changeOptions", f.startCall(), "updateFromRemote"};
  EXPECT_EQ(f.core->calls, expected);
  ASSERT_EQ(f.core->options.size(), 1u);
  EXPECT_EQ(f.core->options[0], f.options.toJson());
  EXPECT_EQ(f.repo->lastAppliedOption(), f.options);
  EXPECT_TRUE(f.logged("[I] ConnectionRepositoryImpl: config options: " + f.options.format() +
                       "\nMemory Limit: true"));
  // The refresh failure is logged and does not touch the connect.
  EXPECT_TRUE(
      f.logged("[D] ConnectionRepositoryImpl: failed updating bundled rule-sets from remote"));

  // Setup runs once.
  ASSERT_TRUE(f.connect().has_value());
  EXPECT_EQ(std::count(f.core->calls.begin(), f.core->calls.end(), expected[1]), 1);
}

TEST(ConnectionRepository, SetupAfterAFailureRepeatsEveryStep) {
  Fixture f;
  f.core->refuse("setup", "setup failed: permission denied");
  expectFailure(f.wait(f.repo->setup()), cf::unexpected("setup failed: permission denied"));
  f.core->refusals.clear();
  ASSERT_TRUE(f.wait(f.repo->setup()).has_value());
  EXPECT_EQ(f.core->names(),
            (std::vector<std::string>{"seedLocal", "setup", "seedLocal", "setup"}));

  Fixture g;
  g.ruleSets->seedFails = true;
  auto r = g.wait(g.repo->setup());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(dynamic_cast<const UnexpectedConnectionFailure*>(r.error().get()), nullptr);
  EXPECT_EQ(g.core->names(), std::vector<std::string>{"seedLocal"});
}

TEST(ConnectionRepository, TunModesNeedRootRightsBeforeAnythingReachesTheCore) {
  for (bool service : {false, true}) {
    Fixture f;
    f.options = tunOptions().copyWith([&](SingboxConfigOption& o) {
      o.enableTun = !service;
      o.enableTunService = service;
    });
    f.privilege->answer = false;
    expectFailure(f.connect(), cf::missingPrivilege());
    EXPECT_TRUE(f.core->calls.empty());
    EXPECT_TRUE(f.logged(std::string("[W] ConnectionRepositoryImpl: missing privileges for ") +
                         (service ? "tun service" : "tun") + " mode"));
  }
  Fixture f;
  f.privilege->answer = false;
  ASSERT_TRUE(f.connect().has_value());  // the system proxy needs no root rights
  EXPECT_EQ(f.privilege->asked, 0);
}

TEST(ConnectionPlatformSource, RootIsUserZeroAndAFailedQueryIsNoPrivilege) {
  auto logs = core::testing::recordLogs();
  auto answer = [](std::function<uid_t()> query) {
    auto f = ConnectionPlatformSourceImpl(std::move(query)).checkPrivilege();
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    return f.value();
  };
  EXPECT_TRUE(answer([] { return uid_t(0); }));
  EXPECT_FALSE(answer([] { return uid_t(1000); }));
  EXPECT_FALSE(answer([]() -> uid_t { throw std::runtime_error("no /proc"); }));
  ASSERT_FALSE(logs->texts().empty());
  EXPECT_EQ(logs->texts().back(), "[W] ConnectionPlatformSourceImpl: error checking privilege");
}

TEST(ConnectionRepository, AConfigurationWithoutNodesIsRefused) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string log;
  };
  const Case cases[] = {
      {std::nullopt, "profile config file missing: "},
      {" \n\t ", "profile config file is empty: "},
      {"\n\n" + std::string(profile::kNoNodesPlaceholderConfig) + "  \n",
       "profile config matches empty template: "},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.content) {
      f.writeProfile(*c.content);
    } else {
      std::filesystem::remove(f.profileFile());
    }
    expectFailure(f.connect(), cf::emptyConfig());
    EXPECT_EQ(f.core->names(), (std::vector<std::string>{"seedLocal", "setup"}));
    EXPECT_TRUE(f.logged("[W] ConnectionRepositoryImpl: " + c.log + f.profileFile().string()));
  }
}

TEST(ConnectionRepository, AFolderInPlaceOfTheConfigurationIsSaidAsItIs) {
  Fixture f;
  std::filesystem::remove(f.profileFile());
  std::filesystem::create_directory(f.profileFile());
  const std::string cause = "cannot read " + f.profileFile().string() + ": Is a directory";
  expectFailure(f.connect(), cf::unexpected(cause));
  EXPECT_EQ(f.core->names(), (std::vector<std::string>{"seedLocal", "setup"}));
}

TEST(ConnectionRepository, OptionsTheCoreRefusesAreKeptAsAppliedAndNothingStarts) {
  Fixture f;
  f.core->refuse("changeOptions", "decode options: bad port");
  expectFailure(f.connect(), cf::invalidConfigOption("decode options: bad port"));
  EXPECT_EQ(f.repo->lastAppliedOption(), f.options);
  EXPECT_EQ(f.core->names(), (std::vector<std::string>{"seedLocal", "setup", "changeOptions"}));

  Fixture g;
  g.optionsFail = true;
  expectFailure(g.connect(), cf::invalidConfigOption());
  EXPECT_TRUE(g.core->calls.empty());
}

TEST(ConnectionRepository, AFailedStartIsTheCoreTextAndRefreshesNothing) {
  Fixture f;
  f.core->refuse("start", "instance already started");
  expectFailure(f.connect(), cf::unexpected("instance already started"));
  f.settle();
  EXPECT_EQ(f.core->names().back(), "start");
}

TEST(ConnectionRepository, TheProfileTestUrlGoesToTheCoreOnly) {
  Fixture f;
  ASSERT_TRUE(f.connect("http://127.0.0.1:2/profile").has_value());
  ASSERT_EQ(f.core->options.size(), 1u);
  EXPECT_EQ(f.core->options[0]["connection-test-url"], "http://127.0.0.1:2/profile");
  EXPECT_EQ(f.repo->lastAppliedOption()->connectionTestUrl, f.options.connectionTestUrl);
}

TEST(ConnectionRepository, TheRuntimeRegionReplacesTheUsersOnlyWhenItIsKnownInTime) {
  Fixture f;
  f.region->answer = "other";
  ASSERT_TRUE(f.connect().has_value());
  EXPECT_EQ(f.core->options.back()["region"], "other");
  EXPECT_EQ(f.repo->lastAppliedOption()->region, "other");
  EXPECT_TRUE(f.logged(
      "[I] ConnectionRepositoryImpl: overriding runtime region from [cn] to [other] based on "
      "selected outbound node"));

  Fixture failing;
  failing.region->fail = true;
  ASSERT_TRUE(failing.connect().has_value());
  EXPECT_EQ(failing.core->options.back()["region"], "cn");

  // A look-up that never answers holds the connect for the region limit only.
  Fixture hanging;
  hanging.region->hang = true;
  auto pending = hanging.repo->connect(kProfileId, false, std::nullopt);
  hanging.settle();
  hanging.clock.advance(kRuntimeRegionLimit - std::chrono::milliseconds(1));
  EXPECT_FALSE(pending.isReady());
  EXPECT_TRUE(hanging.core->calls.empty());
  hanging.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(hanging.wait(pending).has_value());
  EXPECT_EQ(hanging.core->options.back()["region"], "cn");
}

TEST(ConnectionRepository, DisconnectIsNeverRefused) {
  Fixture f;
  ASSERT_TRUE(f.connect().has_value());
  // The user switched to a TUN mode while connected, without root rights.
  f.options = tunOptions();
  f.privilege->answer = false;
  ASSERT_TRUE(f.wait(f.repo->disconnect()).has_value());
  EXPECT_EQ(f.core->names().back(), "stop");
}

TEST(ConnectionRepository, AStopErrorIsTheCoreText) {
  Fixture f;
  f.core->refuse("stop", "close engine: busy");
  expectFailure(f.wait(f.repo->disconnect()), cf::unexpected("close engine: busy"));
}

TEST(ConnectionRepository, ALateStopCountsAsDoneOnlyWhenTheStatusShowsIt) {
  for (bool stopsMeanwhile : {true, false}) {
    Fixture f;
    f.core->status.add(SingboxStatus::started());
    f.core->hold("stop");
    auto pending = f.repo->disconnect();
    f.settle();
    f.clock.advance(kCoreCallLimit);
    EXPECT_FALSE(pending.isReady());
    if (stopsMeanwhile) {
      f.core->status.add(SingboxStatus::stopping());
      ASSERT_TRUE(f.wait(pending).has_value());
      EXPECT_TRUE(
          f.logged("[W] ConnectionRepositoryImpl: stop timeout recovered by status check: "
                   "SingboxStatus.stopping()"));
    } else {
      f.clock.advance(kStopRecheckLimit);
      expectFailure(f.wait(pending), cf::unexpected("stop timeout"));
    }
    EXPECT_TRUE(f.logged("[W] ConnectionRepositoryImpl: stop timeout after 0:00:20.000000"));
  }
}

TEST(ConnectionRepository, ReconnectRestartsUnlessTheCaptureModeChanged) {
  struct Case {
    const char* name;
    std::optional<SingboxConfigOption> before;  // none: nothing applied yet
    SingboxConfigOption after;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"proxy to tun",
       systemProxyOptions(),
       tunOptions(),
       {"setSystemProxyEnabled", "stop", "changeOptions", "start"}},
      {"tun to proxy", tunOptions(), systemProxyOptions(), {"stop", "changeOptions", "start"}},
      {"tun to tun",
       tunOptions(),
       tunOptions().copyWith([](SingboxConfigOption& o) { o.mtu = 1400; }),
       {"changeOptions", "restart"}},
      {"first", std::nullopt, systemProxyOptions(), {"changeOptions", "restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.before) {
      ASSERT_TRUE(f.wait(f.repo->applyConfigOption(*c.before, std::nullopt)).has_value());
    }
    f.core->calls.clear();
    f.options = c.after;
    ASSERT_TRUE(f.reconnect().has_value());
    EXPECT_EQ(f.core->names(), c.calls);
    if (c.calls.front() == "setSystemProxyEnabled") {
      EXPECT_EQ(f.core->calls.front(), "setSystemProxyEnabled(0)");
    }
    EXPECT_EQ(f.repo->lastAppliedOption(), c.after);
  }
}

TEST(ConnectionRepository, ReconnectStepsRunOutOfTimeAfterTwentySeconds) {
  for (const char* op : {"changeOptions", "restart"}) {
    Fixture f;
    f.core->hold(op);
    auto pending = f.repo->reconnect(kProfileId, false, std::nullopt);
    f.settle();
    f.clock.advance(kCoreCallLimit - std::chrono::milliseconds(1));
    EXPECT_FALSE(pending.isReady());
    f.clock.advance(std::chrono::milliseconds(1));
    const std::string name = std::string(op) == "restart" ? "restart" : "change options";
    expectFailure(f.wait(pending), cf::unexpected(name + " timeout"));
    EXPECT_TRUE(
        f.logged("[W] ConnectionRepositoryImpl: " + name + " timeout after 0:00:20.000000"));
  }
}

TEST(ConnectionRepository, StatusMapping) {
  using singbox::SingboxAlert;
  struct Case {
    SingboxStatus in;
    ConnectionStatus out;
  };
  const Case cases[] = {
      {SingboxStatus::starting(), ConnectionStatus::connecting()},
      {SingboxStatus::started(), ConnectionStatus::connected()},
      {SingboxStatus::stopping(), ConnectionStatus::disconnecting()},
      {SingboxStatus::stopped(std::nullopt, "tarnwick-core not ready"),
       ConnectionStatus::disconnected()},
      {SingboxStatus::stopped(SingboxAlert::emptyConfiguration, "m"),
       ConnectionStatus::disconnected(cf::invalidConfig("m"))},
      {SingboxStatus::stopped(SingboxAlert::requestNotificationPermission, "m"),
       ConnectionStatus::disconnected(cf::missingNotificationPermission("m"))},
      {SingboxStatus::stopped(SingboxAlert::requestVPNPermission, "m"),
       ConnectionStatus::disconnected(cf::missingVpnPermission("m"))},
      {SingboxStatus::stopped(SingboxAlert::startCommandServer, "m"),
       ConnectionStatus::disconnected(cf::unexpected("m"))},
      {SingboxStatus::stopped(SingboxAlert::createService, "m"),
       ConnectionStatus::disconnected(cf::unexpected("m"))},
      {SingboxStatus::stopped(SingboxAlert::startService, "m"),
       ConnectionStatus::disconnected(cf::unexpected("m"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionRepositoryImpl::mapStatus(c.in), c.out) << c.in.toString();
  }

  Fixture f;
  std::vector<ConnectionStatus> seen;
  auto sub =
      f.repo->watchConnectionStatus().listen([&](const ConnectionStatus& s) { seen.push_back(s); });
  for (auto s : {SingboxStatus::stopped(), SingboxStatus::stopped(std::nullopt, "x"),
                 SingboxStatus::starting(), SingboxStatus::started()}) {
    f.core->status.add(s);
    f.settle();
  }
  EXPECT_EQ(seen, (std::vector<ConnectionStatus>{ConnectionStatus::disconnected(),
                                                 ConnectionStatus::connecting(),
                                                 ConnectionStatus::connected()}));
}

}  // namespace
}  // namespace app::features::connection
