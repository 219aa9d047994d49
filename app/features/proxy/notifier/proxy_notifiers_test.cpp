/*
 * Exercises the sort function and the notifiers for sorting, the groups page, the active item and
 * the IP information. The fixture wires a state container to a fake repository, a virtual clock, a
 * preference store in a temporary home and a switch standing for the connection. A typical test
 * connects, pushes groups into the fake's streams, drains the main loop so that the events arrive,
 * and advances the clock to let throttles and timers fire. It then checks the provider's state and
 * the calls the fake recorded.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/core/preferences/preference_provider.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/features/proxy/notifier/active_proxy_notifier.h"
#include "app/features/proxy/notifier/ip_info_notifier.h"
#include "app/features/proxy/notifier/proxies_overview_notifier.h"
#include "app/features/proxy/notifier/proxies_sort.h"
#include "app/features/proxy/testing/fake_proxy_repository.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/prefs/secret_store.h"

namespace app::features::proxy {
namespace {

using namespace std::chrono_literals;
using tk::state::AsyncValue;

// By default a server that has no test result, since a delay of 0 means untested.
ProxyItemEntity item(std::string tag, std::int64_t delay = 0,
                     ProxyType type = ProxyType::shadowsocks) {
  return ProxyItemEntity{std::move(tag), type, delay, std::nullopt};
}

std::vector<std::string> tagsOf(const ProxyGroupEntity& g) {
  std::vector<std::string> out;
  for (const auto& i : g.items) out.push_back(i.tag);
  return out;
}

// Covers the three modes on plain data, without a container.
TEST(ProxiesSortTest, GroupsFirstThenByDelayOrName) {
  ProxyGroupEntity g{"select",
                     ProxyType::selector,
                     "b",
                     {item("a", 300), item("b", 0), item("c", 50), item("d", 0), item("e", 120),
                      item("auto", 0, ProxyType::urltest)}};
  ProxyGroupEntity autoGroup{"auto", ProxyType::urltest, "c", {item("c", 50)}};
  const auto byDelay = sortOutbounds({g, autoGroup}, ProxiesSort::delay);
  // "auto" leads although its delay is 0, because it is a group. Then come 50, 120 and 300, and
  // the untested "b" and "d" close the list in their given order.
  EXPECT_EQ(tagsOf(byDelay[0]), (std::vector<std::string>{"auto", "c", "e", "a", "b", "d"}));
  EXPECT_EQ(byDelay[0].items[0].selectedTag, "c");  // the member names the group "auto"
  ProxyGroupEntity named{
      "select", ProxyType::selector, "", {item("beta"), item("Zulu"), item("alpha")}};
  // The comparison is by bytes, so the capital "Z" (0x5A) sorts before the small "a" (0x61).
  EXPECT_EQ(tagsOf(sortOutbounds({named}, ProxiesSort::name)[0]),
            (std::vector<std::string>{"Zulu", "alpha", "beta"}));
  EXPECT_EQ(tagsOf(sortOutbounds({named}, ProxiesSort::unsorted)[0]), tagsOf(named));
}

// The connection's "is it up" answer, set by the test.
class RunningSwitch final : public tk::state::Notifier<AsyncValue<bool>> {
 public:
  // Starts as a known "down", not as loading, so the notifiers first show `serviceNotRunning`.
  AsyncValue<bool> build() override { return AsyncValue<bool>::data(false); }
  void set(bool up) { setState(AsyncValue<bool>::data(up)); }
};
const tk::state::NotifierProvider<RunningSwitch> runningSwitch{{.name = "runningSwitch"}};

// `container_` is the last member: it is destroyed first, while the store, clock and repository it
// uses still exist. For the same reason it is created in the constructor's body, after they are
// set up.
class ProxyNotifiersTest : public ::testing::Test {
 protected:
  ProxyNotifiersTest() { container_ = makeContainer(); }
  // Another container over the same store has its own notifiers, which read the preferences
  // afresh, as after a restart of the app.
  std::unique_ptr<tk::state::Container> makeContainer() {
    return std::make_unique<tk::state::Container>(
        std::vector<tk::state::Override>{
            core::preferences::sharedPreferencesProvider.overrideWithValue(store_.get()),
            proxyRepositoryProvider.overrideWithValue(repo_),
            connection::serviceRunningProvider.overrideWith(
                [](tk::state::Ref& ref) { return ref.watch(runningSwitch); })},
        clock_);
  }
  // Draining lets the rebuilds caused by the switch finish before the test goes on.
  void connect(bool up) {
    container_->notifier(runningSwitch).set(up);
    tk::drainMainLoop();
  }
  // The listener does nothing; it exists to keep auto-disposed providers alive. The caller must
  // hold the returned subscription for as long as the provider is needed.
  template <class P>
  tk::Subscription keep(const P& provider) {
    return container_->listen(
        provider, [](const auto*, const auto&) {}, true);
  }
  // The kind of failure a state holds as its value; none for a value, while loading or on an
  // error.
  template <class T>
  static std::optional<ProxyFailure::Kind> failureKind(const AsyncValue<ProxyResult<T>>& state) {
    const auto* result = state.valueOrNull();
    // `*result` is the inner result, which converts to true when it holds a value.
    if (result == nullptr || *result) return std::nullopt;
    return result->error()->kind();
  }
  // The kind of failure the IP information holds; none for a value, while loading or on an error.
  std::optional<ProxyFailure::Kind> ipFailureKind() {
    const auto* outcome = container_->read(ipInfoNotifierProvider).valueOrNull();
    if (outcome == nullptr || *outcome) return std::nullopt;
    return outcome->error()->kind();
  }

  core::testing::TempDataHome home_;
  tk::prefs::MemorySecretStore secrets_;
  // Loaded from `home_` and `secrets_`, which therefore have to be declared above it.
  std::unique_ptr<core::preferences::Store> store_ =
      core::preferences::loadSharedPreferences(home_.path(), secrets_);
  tk::VirtualClock clock_;
  std::shared_ptr<testing::FakeProxyRepository> repo_ =
      std::make_shared<testing::FakeProxyRepository>();
  std::unique_ptr<tk::state::Container> container_;
};

// Follows the choice from unset, through an unknown name, to a stored one.
TEST_F(ProxyNotifiersTest, TheSortChoiceIsStoredByNameAndDefaultsToDelay) {
  EXPECT_EQ(container_->read(proxiesSortNotifierProvider), ProxiesSort::delay);
  store_->setString(ProxiesSortNotifier::kKey, "fastest");
  // "fastest" names no mode. A new container is needed to see the fallback, since the first one
  // has already read its value.
  EXPECT_EQ(makeContainer()->read(proxiesSortNotifierProvider), ProxiesSort::delay);
  container_->notifier(proxiesSortNotifierProvider).update(ProxiesSort::name);
  EXPECT_EQ(container_->read(proxiesSortNotifierProvider), ProxiesSort::name);
  // The new container can know the choice only from the store.
  EXPECT_EQ(makeContainer()->read(proxiesSortNotifierProvider), ProxiesSort::name);
}

// Walks one page through its life: down, loading, first list, a selection that works, one that
// fails, a test, and down again.
TEST_F(ProxyNotifiersTest, TheOverviewThrottlesSortsAndPatchesTheSelection) {
  auto page = keep(proxiesOverviewNotifierProvider);
  auto& overview = container_->notifier(proxiesOverviewNotifierProvider);
  EXPECT_EQ(failureKind(container_->read(proxiesOverviewNotifierProvider)),
            ProxyFailure::Kind::serviceNotRunning);
  connect(true);
  EXPECT_TRUE(container_->read(proxiesOverviewNotifierProvider).isLoading());
  // The build that sees the connection up asks for one warm-up.
  EXPECT_EQ(repo_->warmups, 1);
  const ProxyGroupEntity first{"select", ProxyType::selector, "a", {item("a", 90), item("b", 40)}};
  ProxyGroupEntity second = first;
  second.items[0].urlTestDelay = 10;
  repo_->proxies.add(std::vector{first});
  repo_->proxies.add(std::vector{second});
  tk::drainMainLoop();
  // Both lists have arrived, but the window opened by the first is still running.
  EXPECT_TRUE(container_->read(proxiesOverviewNotifierProvider).isLoading());
  clock_.advance(ProxiesOverviewNotifier::kThrottle);
  const auto* shown = proxyGroupsOf(container_->read(proxiesOverviewNotifierProvider));
  ASSERT_TRUE(shown);
  // In the first list "a" had 90 ms and would follow "b"; this order shows that the window's
  // latest list was used.
  EXPECT_EQ(tagsOf((*shown)[0]), (std::vector<std::string>{"a", "b"}));  // 10 ms before 40 ms

  auto selected = overview.changeProxy("select", "b");
  ASSERT_TRUE(tk::runUntil([&] { return selected.isReady(); }));
  EXPECT_TRUE(selected.value());
  EXPECT_EQ(repo_->selections, (std::vector<std::string>{"select/b"}));
  // The fake has sent no new list, so "b" can come only from the patch made by `changeProxy`.
  EXPECT_EQ((*proxyGroupsOf(container_->read(proxiesOverviewNotifierProvider)))[0].selected, "b");

  repo_->selectOutcome = std::unexpected(std::make_shared<ProxyUnexpectedFailure>(nullptr));
  auto failed = overview.changeProxy("select", "a");
  ASSERT_TRUE(tk::runUntil([&] { return failed.isReady(); }));
  ASSERT_FALSE(failed.hasError());  // the failure is the answer
  ASSERT_FALSE(failed.value());
  EXPECT_EQ(failed.value().error(), repo_->selectOutcome.error());
  // A failed selection leaves the list as the successful one left it.
  EXPECT_EQ((*proxyGroupsOf(container_->read(proxiesOverviewNotifierProvider)))[0].selected, "b");

  auto tested = overview.urlTest("select");
  ASSERT_TRUE(tk::runUntil([&] { return tested.isReady(); }));
  EXPECT_EQ(repo_->urlTests, (std::vector<std::string>{"select"}));

  // Disconnected, a new sort mode still shows the last list, sorted by it.
  connect(false);
  EXPECT_EQ(failureKind(container_->read(proxiesOverviewNotifierProvider)),
            ProxyFailure::Kind::serviceNotRunning);
  // The mode so far is the default `delay`, so this is a real change, which the notifier's
  // listener requires before it re-sorts.
  container_->notifier(proxiesSortNotifierProvider).update(ProxiesSort::unsorted);
  shown = proxyGroupsOf(container_->read(proxiesOverviewNotifierProvider));
  ASSERT_TRUE(shown);
  // The selection was patched into the stored list, not just into the state, and so outlives the
  // disconnection.
  EXPECT_EQ((*shown)[0].selected, "b");
}

// A member its group's test left without a delay shows the time-out mark once the list with the
// test's results came (or, when none comes, a while after the test); one never tested shows
// nothing, and a later result replaces the mark.
TEST_F(ProxyNotifiersTest, AFailedDelayTestMarksTheMemberTimedOut) {
  auto page = keep(proxiesOverviewNotifierProvider);
  auto& overview = container_->notifier(proxiesOverviewNotifierProvider);
  connect(true);
  // Reads the state anew on each call and keys the delays as "group/member", for example
  // "select/a".
  auto delays = [&] {
    std::map<std::string, std::int64_t> out;
    const auto* shown = proxyGroupsOf(container_->read(proxiesOverviewNotifierProvider));
    if (shown == nullptr) return out;
    for (const auto& group : *shown) {
      for (const auto& i : group.items) out[group.tag + "/" + i.tag] = i.urlTestDelay;
    }
    return out;
  };
  // Nothing has a delay here. "auto" is a group among the members, and "other" is the group left
  // untested until later.
  const std::vector<ProxyGroupEntity> untested{
      {"select",
       ProxyType::selector,
       "a",
       {item("a"), item("b"), item("auto", 0, ProxyType::urltest)}},
      {"other", ProxyType::selector, "c", {item("c")}}};
  repo_->proxies.add(untested);
  tk::drainMainLoop();
  clock_.advance(ProxiesOverviewNotifier::kThrottle);
  EXPECT_EQ(delays()["select/a"], 0) << "not tested yet: no mark";

  // The marks must not depend on what the test call answers, so a success and a failure go through
  // the same steps.
  for (const ProxyOutcome& outcome :
       {ProxyOutcome(tk::Unit{}),
        ProxyOutcome(std::unexpected(std::make_shared<ProxyUnexpectedFailure>(nullptr)))}) {
    repo_->testOutcome = outcome;
    auto tested = overview.urlTest("select");
    ASSERT_TRUE(tk::runUntil([&] { return tested.isReady(); }));
    // Until the first test's results are listed, a member is not shown failed.
    if (repo_->urlTests.size() == 1) {
      // Checked in the first round alone: by the second, "select" already counts as tested and "a"
      // carries the mark.
      EXPECT_EQ(delays()["select/a"], 0);
    }
    std::vector<ProxyGroupEntity> after = untested;
    // Only "b" gets a result. "a" stays at 0 and thereby counts as failed once this list is shown.
    after[0].items[1].urlTestDelay = 80;
    repo_->proxies.add(after);
    tk::drainMainLoop();
    clock_.advance(ProxiesOverviewNotifier::kThrottle);
    auto now = delays();
    EXPECT_EQ(now["select/a"], ProxiesOverviewNotifier::kFailedTestDelay);
    EXPECT_EQ(now["select/b"], 80);
    EXPECT_EQ(now["select/auto"], 0) << "a group member is no server";
    EXPECT_EQ(now["other/c"], 0) << "its group was not tested";
  }
  // A test after which the core lists nothing new marks its members a while later.
  auto again = overview.urlTest("other");
  ASSERT_TRUE(tk::runUntil([&] { return again.isReady(); }));
  // The test is over, but neither a list nor the 3 s wait has yet moved "other" to the tested
  // groups.
  EXPECT_EQ(delays()["other/c"], 0);
  clock_.advance(ProxiesOverviewNotifier::kResultWait);
  tk::drainMainLoop();
  // No list was sent, so the mark comes from the timer.
  EXPECT_EQ(delays()["other/c"], ProxiesOverviewNotifier::kFailedTestDelay);
  std::vector<ProxyGroupEntity> later = untested;
  later[0].items[0].urlTestDelay = 120;
  repo_->proxies.add(later);
  tk::drainMainLoop();
  clock_.advance(ProxiesOverviewNotifier::kThrottle);
  // "select" still counts as tested, yet only a zero is replaced by the mark; a real delay passes
  // through.
  EXPECT_EQ(delays()["select/a"], 120);

  // A new connection starts without test results.
  connect(false);
  // Coming up again rebuilds the notifier, which empties both sets of groups. The same zeros that
  // were marked before now show as untested.
  connect(true);
  repo_->proxies.add(untested);
  tk::drainMainLoop();
  clock_.advance(ProxiesOverviewNotifier::kThrottle);
  EXPECT_EQ(delays()["select/a"], 0);
}

// Leaves the page twice, once for less and once for more than the 15 s it is kept.
TEST_F(ProxyNotifiersTest, TheOverviewIsKeptFifteenSecondsAfterThePageLeaves) {
  connect(true);
  auto page = keep(proxiesOverviewNotifierProvider);
  repo_->proxies.add(
      std::vector{ProxyGroupEntity{"select", ProxyType::selector, "a", {item("a")}}});
  tk::drainMainLoop();
  clock_.advance(ProxiesOverviewNotifier::kThrottle);
  ASSERT_TRUE(proxyGroupsOf(container_->read(proxiesOverviewNotifierProvider)));
  page.cancel();
  clock_.advance(10s);
  // Returning after 10 s finds the same groups, with no new list from the repository.
  page = keep(proxiesOverviewNotifierProvider);
  EXPECT_TRUE(proxyGroupsOf(container_->read(proxiesOverviewNotifierProvider)));  // at once
  page.cancel();
  // One second beyond the limit, counted from the second departure, and the provider is gone.
  clock_.advance(ProxiesOverviewNotifier::kKeepAlive + 1s);
  EXPECT_FALSE(container_->exists(proxiesOverviewNotifierProvider));
}

// Covers the choice of group and item, the item kept when the groups vanish, and the spacing of
// tests.
TEST_F(ProxyNotifiersTest, TheActiveProxyFollowsThePrimaryGroupAndThrottlesTests) {
  auto tray = keep(activeProxyNotifierProvider);
  EXPECT_EQ(failureKind(container_->read(activeProxyNotifierProvider)),
            ProxyFailure::Kind::serviceNotRunning);
  connect(true);
  const ProxyGroupEntity other{"Proxy", ProxyType::selector, "x", {item("x")}};
  // The spaces are deliberate: " select " must win over the earlier "Proxy", which has items too,
  // and "b " must find the item "b".
  const ProxyGroupEntity select{" select ", ProxyType::selector, "b ", {item("a"), item("b", 70)}};
  repo_->active.add(std::vector{other, select});
  tk::drainMainLoop();
  ASSERT_TRUE(activeProxyOf(container_->read(activeProxyNotifierProvider)));
  EXPECT_EQ(activeProxyOf(container_->read(activeProxyNotifierProvider))->tag, "b");
  // No item any more: the last one stays.
  repo_->active.add(std::vector<ProxyGroupEntity>{});
  tk::drainMainLoop();
  EXPECT_EQ(activeProxyOf(container_->read(activeProxyNotifierProvider))->tag, "b");

  auto& active = container_->notifier(activeProxyNotifierProvider);
  active.urlTest("b");
  active.urlTest("b");
  tk::drainMainLoop();
  // Two calls gave one test. It went to the recorded primary group, spaces included, and not to
  // the "b" that was passed.
  EXPECT_EQ(repo_->urlTests, (std::vector<std::string>{" select "}));
  // Just past the 2 s throttle, so the next call is accepted.
  clock_.advance(2001ms);
  active.urlTest("b");
  tk::drainMainLoop();
  EXPECT_EQ(repo_->urlTests.size(), 2u);
}

// Follows the information from connecting to the idle prompt, then through a refresh from the
// cache to a disconnection.
TEST_F(ProxyNotifiersTest, TheIpInfoIsForcedWhenConnectingAndFallsIdle) {
  auto panel = keep(ipInfoNotifierProvider);
  auto tray = keep(activeProxyNotifierProvider);
  EXPECT_EQ(ipFailureKind(), ProxyFailure::Kind::unknownIp);
  connect(true);
  repo_->active.add(std::vector{ProxyGroupEntity{"select", ProxyType::selector, "n", {item("n")}}});
  tk::drainMainLoop();
  // Connecting forces a look-up past the cache; the active item's change may add a plain one.
  ASSERT_FALSE(repo_->ipCalls.empty());
  // The first call bypasses the cache because coming up sets the forced flag.
  EXPECT_TRUE(repo_->ipCalls.front().refresh);
  const IpInfo info{"203.0.113.7", "DE"};
  // Answers cancelled calls as well; the notifier has to ignore those and take only the answer to
  // its current build.
  for (auto& call : repo_->ipCalls) call.answer.setValue(info);
  tk::drainMainLoop();
  ASSERT_TRUE(container_->read(ipInfoNotifierProvider).valueOrNull());
  EXPECT_EQ(*container_->read(ipInfoNotifierProvider).valueOrNull(), info);
  // The last look-up belongs to the build that already knew the active item.
  EXPECT_EQ(repo_->ipCalls.back().tag, "n");
  // A new delay of the same item is no reason to look again.
  const auto settled = repo_->ipCalls.size();
  repo_->active.add(
      std::vector{ProxyGroupEntity{"select", ProxyType::selector, "n", {item("n", 88)}}});
  tk::drainMainLoop();
  // Only the delay went from 0 to 88. The tag is unchanged, so the notifier does not rebuild.
  EXPECT_EQ(repo_->ipCalls.size(), settled);
  EXPECT_EQ(*container_->read(ipInfoNotifierProvider).valueOrNull(), info);

  // The answer started the 10 s timer; once it fires, the prompt replaces the value.
  clock_.advance(IpInfoNotifier::kIdleAfter);
  EXPECT_EQ(ipFailureKind(), ProxyFailure::Kind::unknownIp);
  const auto calls = repo_->ipCalls.size();

  // Asked again: a fresh cached value shows at once and is refreshed behind it.
  repo_->cached = IpInfo{"203.0.113.8", "FR"};
  container_->notifier(ipInfoNotifierProvider).refresh();
  tk::drainMainLoop();
  EXPECT_EQ(*container_->read(ipInfoNotifierProvider).valueOrNull(), *repo_->cached);
  // One more call is the background refresh. It is left unanswered, so the state still shows the
  // cached value.
  ASSERT_EQ(repo_->ipCalls.size(), calls + 1);
  EXPECT_TRUE(repo_->ipCalls.back().refresh);

  // Going down cancels the look-up in flight.
  connect(false);
  // That same unanswered call is the one in flight when the connection drops.
  EXPECT_TRUE(repo_->ipCalls.back().token.isCancelled());
  EXPECT_EQ(ipFailureKind(), ProxyFailure::Kind::unknownIp);
}

// Turning the setting off must leave two ways to a look-up: coming up and an explicit refresh.
TEST_F(ProxyNotifiersTest, WithAutomaticChecksOffOnlyConnectingAndRefreshLookUp) {
  // Set before the notifier is first read, because `autoCheckIpProvider` takes the stored value
  // when it is computed.
  store_->setBool("auto_check_ip", false);
  auto panel = keep(ipInfoNotifierProvider);
  auto tray = keep(activeProxyNotifierProvider);
  connect(true);
  // The forced look-up survives the rebuild that the active proxy's first state causes.
  ASSERT_FALSE(repo_->ipCalls.empty());
  // Visits all calls but the last; with `i + 1 < size` even an empty list would be handled without
  // an unsigned wrap. Each earlier call was cut off by a rebuild.
  for (std::size_t i = 0; i + 1 < repo_->ipCalls.size(); ++i) {
    EXPECT_TRUE(repo_->ipCalls[i].token.isCancelled());
  }
  // The surviving call is still a forced one, which shows that cancelling its predecessor did not
  // use up the request.
  EXPECT_TRUE(repo_->ipCalls.back().refresh);
  repo_->ipCalls.back().answer.setValue(IpInfo{"203.0.113.7", "DE"});
  tk::drainMainLoop();
  EXPECT_EQ(*container_->read(ipInfoNotifierProvider).valueOrNull(), (IpInfo{"203.0.113.7", "DE"}));
  const auto calls = repo_->ipCalls.size();
  repo_->active.add(std::vector{ProxyGroupEntity{"select", ProxyType::selector, "m", {item("m")}}});
  tk::drainMainLoop();
  // The new item "m" rebuilds the notifier, but the forced look-up has been answered and automatic
  // checks are off, so the build ends at the prompt.
  EXPECT_EQ(repo_->ipCalls.size(), calls);
  EXPECT_EQ(ipFailureKind(), ProxyFailure::Kind::unknownIp);
  container_->notifier(ipInfoNotifierProvider).refresh();
  tk::drainMainLoop();
  // The refresh gets through although the setting is off, and its call stays unanswered for the
  // next step.
  EXPECT_EQ(repo_->ipCalls.size(), calls + 1);
  // A refresh while one is loading is dropped.
  container_->notifier(ipInfoNotifierProvider).refresh();
  tk::drainMainLoop();
  EXPECT_EQ(repo_->ipCalls.size(), calls + 1);
}

}  // namespace
}  // namespace app::features::proxy
