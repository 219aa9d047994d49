// The cached status and outbound snapshots, their refreshers and the tag markers.
#include <gtest/gtest.h>

#include "tarnwick-core/testing/core_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotStarted = R"({"error":"core service is not started","ok":false})";

using Snapshots = CoreFixture;

nlohmann::json dataOf(const std::string& envelope) {
  auto j = nlohmann::json::parse(envelope);
  EXPECT_EQ(j["ok"], true) << envelope;
  return j["data"];
}

TEST_F(Snapshots, WithoutAnInstanceEveryAnswerIsNotStarted) {
  core->refreshFFIStatus();
  EXPECT_EQ(core->SnapshotSystemInfoJSON(), kNotStarted);
  EXPECT_EQ(core->SnapshotOutboundsJSON(false), kNotStarted);
  EXPECT_EQ(core->SnapshotOutboundsJSON(true), kNotStarted);

  StartWith({Selector("select", "A", {"A"}), Plain("A")});
  EXPECT_NE(core->SnapshotOutboundsJSON(true), kNotStarted);
  ASSERT_FALSE(core->Stop().error);
  EXPECT_EQ(core->SnapshotSystemInfoJSON(), kNotStarted);
  EXPECT_EQ(core->SnapshotOutboundsJSON(false), kNotStarted);
  EXPECT_EQ(core->SnapshotOutboundsJSON(true), kNotStarted);
}

TEST_F(Snapshots, TrafficBetweenTwoRefreshesIsTheUplink) {
  auto instance = std::make_shared<FakeInstance>();
  instance->traffic = TrafficTotals{5000, 7000, 3};
  engine->queued.push_back(instance);
  StartRequest r;
  r.config_content = "{}";
  ASSERT_FALSE(core->StartService(r).error);

  auto first = core->cachedSystemInfo();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->traffic_available);
  EXPECT_EQ(first->uplink, 0);  // no previous record: no member at all
  EXPECT_FALSE(ToJson(*first).contains("uplink"));
  EXPECT_FALSE(ToJson(*first).contains("connections_out"));

  instance->SetTraffic(6000, 9500, 4);
  core->refreshFFIStatus();
  auto second = core->cachedSystemInfo();
  EXPECT_EQ(second->uplink, 1000);
  EXPECT_EQ(second->downlink, 2500);
  EXPECT_EQ(second->uplink_total, 6000);
  EXPECT_EQ(second->connections_in, 4);
  EXPECT_GE(second->goroutines, 1);
  EXPECT_GT(second->memory, 0);

  // After a stop the next instance's first status has no previous record again.
  ASSERT_FALSE(core->Stop().error);
  auto next = std::make_shared<FakeInstance>();
  next->traffic = TrafficTotals{100, 100, 0};
  engine->queued.push_back(next);
  ASSERT_FALSE(core->StartService(r).error);
  EXPECT_EQ(core->cachedSystemInfo()->uplink, 0);
}

TEST_F(Snapshots, WithoutAnApiServerNoTrafficIsShown) {
  StartWith({Plain("direct", "direct")});
  auto info = ToJson(*core->cachedSystemInfo());
  EXPECT_FALSE(info.contains("traffic_available"));
  EXPECT_FALSE(info.contains("uplink_total"));
  EXPECT_FALSE(info.contains("current_outbound"));
}

TEST_F(Snapshots, CurrentProfileIsTheNameOfTheStart) {
  StartRequest r;
  r.config_content = "{}";
  r.config_name = "Home";
  ASSERT_FALSE(core->StartService(r).error);
  EXPECT_EQ(core->cachedSystemInfo()->current_profile, "Home");

  // A start without a name (as the C interface makes) shows none.
  ASSERT_FALSE(core->Stop().error);
  r.config_name.clear();
  ASSERT_FALSE(core->StartService(r).error);
  EXPECT_FALSE(ToJson(*core->cachedSystemInfo()).contains("current_profile"));
}

TEST_F(Snapshots, GroupsListTheirMembersAndMainGroupsOnlyTheSelectedOne) {
  auto instance = StartWith({Selector("select", "auto", {"auto", "A", "B"}),
                             UrlTestGroup("auto", "B", {"A", "B"}), Plain("A"), Plain("B")});
  const std::string autoItem =
      R"({"tag":"auto","type":"urltest","is_selected":true,"is_group":true,"is_visible":true,"tag_display":"auto"})";
  const std::string a = R"({"tag":"A","type":"socks","is_visible":true,"tag_display":"A"})";
  const std::string b = R"({"tag":"B","type":"socks","is_visible":true,"tag_display":"B"})";
  const std::string bSelected =
      R"({"tag":"B","type":"socks","is_selected":true,"is_visible":true,"tag_display":"B"})";
  const std::string all = R"({"data":{"items":[{"tag":"select","type":"selector","selected":)" +
                          autoItem + R"(,"selectable":true,"items":[)" + autoItem + "," + a + "," +
                          b + R"(]},{"tag":"auto","type":"urltest","selected":)" + bSelected +
                          R"(,"items":[)" + a + "," + bSelected + R"(]}]},"ok":true})";
  const std::string main = R"({"data":{"items":[{"tag":"select","type":"selector","selected":)" +
                           autoItem + R"(,"selectable":true,"items":[)" + autoItem +
                           R"(]},{"tag":"auto","type":"urltest","selected":)" + bSelected +
                           R"(,"items":[)" + bSelected + R"(]}]},"ok":true})";
  EXPECT_EQ(core->SnapshotOutboundsJSON(false), all);
  EXPECT_EQ(core->SnapshotOutboundsJSON(true), main);
  EXPECT_EQ(core->cachedSystemInfo()->current_outbound, "auto->B");
}

TEST_F(Snapshots, GroupsLaterInOrderCarryTheCurrentMemberOfEarlierGroups) {
  auto instance = StartWith({UrlTestGroup("auto", "B", {"A", "B"}),
                             Selector("select", "auto", {"auto", "A"}), Plain("A"), Plain("B")});
  instance->expanded["select"] = true;
  instance->history->Store(
      "A",
      UrlTestResult{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), 87});
  core->markFFIOutboundsDirty();
  auto data = dataOf(core->SnapshotOutboundsJSON(false));
  const auto& select = data["items"][1];
  EXPECT_EQ(select["Is_expand"], true);
  EXPECT_EQ(select["selected"]["group_selected_outbound"]["tag"], "B");
  EXPECT_EQ(select["items"][1]["url_test_time"].dump(), R"({"seconds":1700000000})");
  EXPECT_EQ(select["items"][1]["url_test_delay"], 87);
}

TEST_F(Snapshots, TagMarkersHideAndShortenTags) {
  const std::string hidden = "Node A \u00a7hide\u00a7";
  const std::string marked = "\u00a7default\u00a7 Germany";
  StartWith({Selector("select", hidden, {hidden, marked, "  Plain  ", "missing"}), Plain(hidden),
             Plain(marked), Plain("  Plain  ")});
  auto items = dataOf(core->SnapshotOutboundsJSON(false))["items"][0]["items"];
  ASSERT_EQ(items.size(), 3u);  // members without an outbound are skipped
  EXPECT_EQ(items[0]["is_visible"], nullptr);
  EXPECT_EQ(items[0]["tag_display"], "Node A");
  EXPECT_EQ(items[1]["is_visible"], true);
  EXPECT_FALSE(items[1].contains("tag_display"));
  EXPECT_EQ(items[2]["tag_display"], "Plain");
  EXPECT_EQ(TrimTagName("no marker"), "no marker");
}

TEST_F(Snapshots, GroupsWithoutListedMembersAreLeftOut) {
  StartWith({Selector("empty", "", {}), Selector("ghosts", "x", {"x", "y"}),
             Selector("orphan", "gone", {"A"}), Plain("A")});
  auto all = dataOf(core->SnapshotOutboundsJSON(false))["items"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["tag"], "orphan");
  EXPECT_FALSE(all[0].contains("selected"));
  EXPECT_FALSE(dataOf(core->SnapshotOutboundsJSON(true)).contains("items"));
}

TEST_F(Snapshots, RefreshBandsFollowTheLastRead) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(10));
  struct Case {
    std::optional<std::chrono::steady_clock::time_point> lastRead;
    std::chrono::milliseconds wake, maxAge;
  };
  const std::vector<Case> cases = {
      {now, 500ms, 5s},         {now - 4999ms, 500ms, 5s}, {now - 5s, 2s, 15s},
      {now - 29999ms, 2s, 15s}, {now - 30s, 5s, 30s},      {std::nullopt, 5s, 30s},
  };
  for (const auto& c : cases) {
    auto band = bandForLastRead(c.lastRead, now);
    EXPECT_EQ(band.wake, c.wake);
    EXPECT_EQ(band.maxAge, c.maxAge);
  }
}

TEST_F(Snapshots, StatusRefresherTicksEvery250Milliseconds) {
  auto instance = std::make_shared<FakeInstance>();
  instance->traffic = TrafficTotals{0, 0, 0};
  engine->queued.push_back(instance);
  StartRequest r;
  r.config_content = "{}";
  ASSERT_FALSE(core->StartService(r).error);

  core->SnapshotSystemInfoJSON();  // starts the refresher, which refreshes at once
  clock->WaitForSleepCalls(1);
  instance->SetTraffic(1000, 0, 0);
  clock->Advance(249ms);
  EXPECT_EQ(dataOf(core->SnapshotSystemInfoJSON())["uplink_total"], nullptr);
  clock->Advance(1ms);
  clock->WaitForSleepCalls(2);
  auto data = dataOf(core->SnapshotSystemInfoJSON());
  EXPECT_EQ(data["uplink"], 1000);
  EXPECT_EQ(data["uplink_total"], 1000);
}

TEST_F(Snapshots, OutboundTaskRefreshesWhenTheSnapshotIsOldEnough) {
  auto instance = StartWith({Selector("select", "A", {"A", "B"}), Plain("A"), Plain("B")});
  auto selectedTag = [&] {
    return dataOf(core->SnapshotOutboundsJSON(true))["items"][0]["selected"]["tag"];
  };
  EXPECT_EQ(selectedTag(), "A");  // starts the task, which refreshes at once and sleeps
  clock->WaitForSleepCalls(1);
  // Changed inside the engine without telling the core: only a due refresh shows it.
  instance->Select("select", "B");
  clock->Advance(500ms);
  clock->WaitForSleepCalls(2);
  EXPECT_EQ(selectedTag(), "A");
  clock->Advance(4500ms);
  clock->WaitForSleepCalls(3);
  EXPECT_EQ(selectedTag(), "B");
}

}  // namespace
}  // namespace tarnwick::testing
