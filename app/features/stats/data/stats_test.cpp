#include <gtest/gtest.h>

#include "app/features/connection/testing/fake_connection_core.h"
#include "app/features/stats/data/stats_repository.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/state/notifier.h"

namespace app::features::stats {
namespace {

using namespace std::chrono_literals;
using singbox::SingboxStats;

SingboxStats reading(std::int64_t perRefreshUp, std::int64_t up, std::int64_t down) {
  SingboxStats s;
  s.connectionsIn = 3;
  s.uplink = perRefreshUp;  // the core's own per-refresh figure, never shown
  s.downlink = perRefreshUp;
  s.uplinkTotal = up;
  s.downlinkTotal = down;
  return s;
}

struct StatsRig {
  tk::VirtualClock clock;
  std::shared_ptr<connection::testing::FakeConnectionCore> core =
      std::make_shared<connection::testing::FakeConnectionCore>();
  StatsRepositoryImpl repository{core, clock};
  std::vector<StatsEvent> events;
  tk::Subscription sub =
      repository.watchStats().listen([this](const StatsEvent& e) { events.push_back(e); });

  void read(SingboxStats s, tk::Duration after = 500ms) {
    clock.advance(after);
    core->stats.add(s);
    tk::drainMainLoop();
  }
};

TEST(StatsRepository, RatesComeFromTheTotalsOverTheTimeBetweenReadings) {
  StatsRig rig;
  rig.read(reading(0, 1000, 2000), 0ms);
  // 500 ms later: 50 kB up and 100 kB down more, whatever the core's per-refresh figures say.
  rig.read(reading(12'500, 51'000, 102'000));
  // 1 s without a reading (the watcher skipped one): the rate is still per second.
  rig.read(reading(12'500, 151'000, 202'000), 1s);
  // The same reading again changes nothing; a new engine (totals went down) starts afresh.
  rig.read(reading(12'500, 151'000, 202'000), 0ms);
  rig.read(reading(7, 10, 20));
  ASSERT_EQ(rig.events.size(), 4u);
  const std::vector<StatsEntity> expected = {{0, 0, 1000, 2000},
                                             {100'000, 200'000, 51'000, 102'000},
                                             {100'000, 100'000, 151'000, 202'000},
                                             {0, 0, 10, 20}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(rig.events[i].has_value());
    EXPECT_EQ(*rig.events[i], expected[i]) << rig.events[i]->toString();
  }
}

// After the last bytes the core's totals stay as they are: the next reading, half a second on,
// reads 0 in both directions, so the last rate does not stay shown.
TEST(StatsRepository, AReadingWithoutNewBytesReadsZero) {
  StatsRig rig;
  rig.read(reading(0, 1000, 2000), 0ms);
  rig.read(reading(12'500, 51'000, 102'000));
  rig.read(reading(0, 51'000, 102'000));
  ASSERT_EQ(rig.events.size(), 3u);
  ASSERT_TRUE(rig.events.back().has_value());
  EXPECT_EQ(*rig.events.back(), (StatsEntity{0, 0, 51'000, 102'000}))
      << rig.events.back()->toString();
}

TEST(StatsRepository, AStreamErrorBecomesAFailureValue) {
  StatsRig rig;
  rig.core->stats.addError(std::make_exception_ptr(std::runtime_error("core gone")));
  tk::drainMainLoop();
  ASSERT_EQ(rig.events.size(), 1u);
  ASSERT_FALSE(rig.events[0].has_value());
  EXPECT_EQ(rig.events[0].error()->toString(),
            "StatsFailure.unexpected(error: core gone, stackTrace: null)");
}

class RunningCell final : public tk::state::Notifier<bool> {
 public:
  bool build() override { return false; }
  void set(bool v) { setState(v); }
};
const tk::state::NotifierProvider<RunningCell> runningCell;

TEST(StatsNotifier, FollowsTheCoreOnlyWhileConnected) {
  StatsRig rig;
  tk::state::Container c({connection::serviceRunningProvider.overrideWith([](tk::state::Ref& ref) {
                            return tk::state::AsyncValue<bool>::data(ref.watch(runningCell));
                          }),
                          statsRepositoryProvider.overrideWithValue(
                              std::make_shared<StatsRepositoryImpl>(rig.core, rig.clock))},
                         rig.clock);
  std::vector<StatsEntity> shown;
  auto sub = c.listen(statsNotifierProvider, [&](const tk::state::AsyncValue<StatsEntity>*,
                                                 const tk::state::AsyncValue<StatsEntity>& v) {
    if (v.hasValue()) shown.push_back(*v.valueOrNull());
  });
  c.read(statsNotifierProvider);
  rig.read(reading(1, 500, 500));
  EXPECT_EQ(shown, std::vector<StatsEntity>{StatsEntity::empty()}) << "disconnected: zeros";

  c.notifier(runningCell).set(true);
  c.read(statsNotifierProvider);
  tk::drainMainLoop();
  rig.read(reading(1, 1000, 1500));
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), (StatsEntity{1000, 2000, 1000, 1500}));

  rig.core->stats.addError(std::make_exception_ptr(std::runtime_error("core gone")));
  tk::drainMainLoop();
  EXPECT_EQ(shown.back(), StatsEntity::empty()) << "a failure shows as zero traffic";

  rig.read(reading(1, 2000, 2500));
  c.notifier(runningCell).set(false);
  c.read(statsNotifierProvider);
  tk::drainMainLoop();
  EXPECT_EQ(shown.back(), StatsEntity::empty()) << "zeros at once on disconnecting";
}

}  // namespace
}  // namespace app::features::stats
