#include "app/features/proxy/data/proxy_repository.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/test_support.h"
#include "app/singbox/ffi_singbox_service.h"
#include "app/singbox/testing/core_bridges.h"
#include "app/testing/fake_core/fake_core.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::proxy {
namespace {

using namespace std::chrono_literals;
namespace db = core::database;

constexpr char kId[] = "11111111-2222-4333-8444-555555555555";

using ::app::singbox::testing::sharedFakeCore;

// The core's answer listing groups: each {tag, type, selected, [[member, delay], ...]}.
std::string outbounds(const std::string& items) {
  return R"({"data":{"items":[)" + items + R"(]},"ok":true})";
}

class ProxyRepositoryTest : public ::testing::Test {
 protected:
  ProxyRepositoryTest() : database_([this] { return home_.appDir(); }) {
    sharedFakeCore().reset();
    singbox::SingboxServiceOptions o;
    o.libraryName = ::base::testing::built(VEX_FAKE_CORE_LIBRARY);
    o.clock = &clock_;
    singbox_ = std::make_shared<singbox::FFISingboxService>(std::move(o));
    singbox_->init();
    dao_ = std::make_shared<profile::ProfileDao>(database_, clock_);
    repo_ = std::make_shared<ProxyRepositoryImpl>(singbox_, dao_, paths(), clock_);
  }
  profile::ProfilePathResolver paths() const { return profile::ProfilePathResolver(home_.path()); }
  void activeProfile(const std::string& config) {
    if (!dao_->getById(kId)) {
      profile::RemoteProfileEntity p{kId, true, "P", "https://h.example/s",
                                     profile::localNow(clock_.wallNow())};
      dao_->insert(profile::toEntry(p));
    }
    std::filesystem::create_directories(paths().directory());
    std::ofstream(paths().file(kId)) << config;
  }
  template <class T>
  auto await(tk::Future<T> f) {
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    return f.value();
  }
  int callsOf(const std::string& prefix) {
    int n = 0;
    for (const auto& c : sharedFakeCore().calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> tags(const std::vector<ProxyGroupEntity>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.tag);
    return out;
  }

  core::testing::TempDataHome home_;
  tk::VirtualClock clock_;
  db::AppDatabase database_;
  std::shared_ptr<core::testing::RecordingPrinter> logs_ = core::testing::recordLogs();
  std::shared_ptr<singbox::FFISingboxService> singbox_;
  std::shared_ptr<profile::ProfileDao> dao_;
  std::shared_ptr<ProxyRepositoryImpl> repo_;
};

constexpr char kProfile[] = R"({"outbounds":[
  {"tag":"select","type":"selector","outbounds":["auto","A","H \u00a7hide\u00a7"]},
  {"tag":"auto","type":"urltest","outbounds":["A","B"]},
  {"tag":"A","type":"vmess"},{"tag":"B","type":"trojan"},
  {"tag":"H \u00a7hide\u00a7","type":"shadowsocks"}]})";

TEST_F(ProxyRepositoryTest, TheProfileSeedsTheListAndTheCoreMergesIntoIt) {
  activeProfile(kProfile);
  sharedFakeCore().reply(
      "getOutboundsInfo",
      outbounds(R"({"tag":"select","type":"selector","selected":{"tag":"A"},"items":[
                   {"tag":"A","type":"vmess","url_test_delay":90},{"tag":"auto","type":"urltest"},
                   {"tag":"H \u00a7hide\u00a7","type":"shadowsocks"}]},
                 {"tag":"auto","type":"urltest","selected":{"tag":"B"},"items":[
                   {"tag":"A","type":"vmess","url_test_delay":90},{"tag":"B","type":"trojan"}]})"));
  std::vector<ProxyGroupsEvent> events;
  auto sub = repo_->watchProxies().listen([&](const ProxyGroupsEvent& e) { events.push_back(e); });
  ASSERT_TRUE(tk::runUntil([&] { return events.size() >= 2; }));
  ASSERT_TRUE(events[0]);
  EXPECT_EQ(tags(*events[0]), (std::vector<std::string>{"select", "auto"}));
  EXPECT_EQ((*events[0])[0].items.size(), 2u);  // the hidden node left out
  ASSERT_TRUE(events[1]);
  const auto& select = (*events[1])[0];
  EXPECT_EQ(select.selected, "A");
  EXPECT_EQ(select.items.size(), 2u);
  EXPECT_EQ(select.items[0].tag, "auto");
  EXPECT_EQ(select.items[0].selectedTag, "B");
  EXPECT_EQ(select.items[1].urlTestDelay, 90);
  EXPECT_TRUE(repo_->hasVisibleNodes().isReady() || await(repo_->hasVisibleNodes()));

  std::vector<ProxyGroupsEvent> active;
  auto activeSub =
      repo_->watchActiveProxies().listen([&](const ProxyGroupsEvent& e) { active.push_back(e); });
  ASSERT_TRUE(tk::runUntil([&] { return !active.empty(); }));
  EXPECT_EQ((*active[0])[0].items.size(), 3u);  // hidden members kept
}

// An active profile whose file cannot be decoded or read: the reader answers the unexpected
// failure with the cause, and both watches end with it, saying so in their log lines.
TEST_F(ProxyRepositoryTest, ABrokenProfileEndsTheStreamWithAFailure) {
  struct Case {
    const char* name;
    bool folder;          // the profile's file is a folder
    const char* content;  // else what it holds
    const char* cause;    // in the failure's text
  };
  const Case cases[] = {
      {"undecodable", false, "{not json", "parse error"},
      {"unreadable", true, "", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(paths().file(kId));
    activeProfile("");
    if (c.folder) {
      std::filesystem::remove(paths().file(kId));
      std::filesystem::create_directories(paths().file(kId) / "inside");
    } else {
      std::ofstream(paths().file(kId)) << c.content;
    }
    const auto read = await(repo_->readActiveProfileConfig());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error()->kind(), ProxyFailure::Kind::unexpected);
    EXPECT_NE(read.error()->toString().find(c.cause), std::string::npos)
        << read.error()->toString();
    for (const bool active : {false, true}) {
      logs_->records.clear();
      std::vector<ProxyGroupsEvent> events;
      bool done = false;
      auto stream = active ? repo_->watchActiveProxies() : repo_->watchProxies();
      auto sub = stream.listen([&](const ProxyGroupsEvent& e) { events.push_back(e); }, nullptr,
                               [&] { done = true; });
      ASSERT_TRUE(tk::runUntil([&] { return done; }));
      ASSERT_EQ(events.size(), 1u);
      ASSERT_FALSE(events[0]);
      EXPECT_EQ(events[0].error()->kind(), ProxyFailure::Kind::unexpected);
      EXPECT_NE(events[0].error()->toString().find(c.cause), std::string::npos);
      const std::string line = active ? "error watching active proxies" : "error watching proxies";
      bool said = false;
      for (const auto& r : logs_->records) {
        said |= r.message == line && r.level == core::logger::LogLevel::error &&
                r.errorText.value_or("").find(c.cause) != std::string::npos;
      }
      EXPECT_TRUE(said) << line;
    }
    // A test of a group needs the profile's groups: it answers the same failure.
    const auto tested = await(repo_->urlTest("select")());
    ASSERT_FALSE(tested);
    EXPECT_NE(tested.error()->toString().find(c.cause), std::string::npos);
  }
}

TEST_F(ProxyRepositoryTest, ASelectorsTestGoesToItsUrlTestGroup) {
  activeProfile(kProfile);
  const std::pair<const char*, const char*> cases[] = {
      {"select", "urlTest(auto)"}, {"auto", "urlTest(auto)"}, {"", "urlTest(auto)"}};
  for (auto [requested, call] : cases) {
    sharedFakeCore().reset();
    EXPECT_TRUE(await(repo_->urlTest(requested)())) << requested;
    EXPECT_EQ(callsOf(call), 1) << requested;
  }
  sharedFakeCore().reply("urlTest", R"({"ok":false,"error":"group not found"})");
  const auto failed = await(repo_->urlTest("select")());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error()->toString().find("group not found"), std::string::npos)
      << failed.error()->toString();
  EXPECT_TRUE(await(repo_->selectProxy("select", "B")()));
  EXPECT_EQ(callsOf("selectOutbound(select,B)"), 1);
}

TEST_F(ProxyRepositoryTest, WithoutGroupsTheRequestedTagIsTested) {
  activeProfile(R"({"outbounds":[{"tag":"direct","type":"direct"}]})");
  auto f = repo_->urlTest("mine")();
  tk::drainMainLoop();
  clock_.advance(ProxyRepositoryImpl::kActiveProfileWait);  // the core's groups never come
  EXPECT_TRUE(await(f));
  EXPECT_EQ(callsOf("urlTest(mine)"), 1);
  EXPECT_FALSE(await(repo_->hasVisibleNodes()));
}

TEST_F(ProxyRepositoryTest, OneWarmupTestPerGroupIn15Seconds) {
  activeProfile(kProfile);
  clock_.advance(1h);  // away from any earlier test's warm-up
  await(repo_->warmupDelayProbe());
  clock_.advance(10s);
  await(repo_->warmupDelayProbe());
  EXPECT_EQ(callsOf("urlTest(auto)"), 1);
  clock_.advance(6s);
  await(repo_->warmupDelayProbe());
  EXPECT_EQ(callsOf("urlTest(auto)"), 2);
}

TEST_F(ProxyRepositoryTest, TheConfigurationIsReadAgainOnlyWhenItChanges) {
  activeProfile(kProfile);
  const auto first = await(repo_->readActiveProfileConfig());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(await(repo_->readActiveProfileConfig()), first);  // same file, same time
  activeProfile(R"({"outbounds":[]})");
  std::filesystem::last_write_time(paths().file(kId),
                                   std::filesystem::file_time_type::clock::now() + 1h);
  const auto second = await(repo_->readActiveProfileConfig());
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->at("outbounds").empty());
  // A reader's earlier configuration stays as it was read.
  EXPECT_EQ(**first, nlohmann::json::parse(kProfile));
}

}  // namespace
}  // namespace app::features::proxy
