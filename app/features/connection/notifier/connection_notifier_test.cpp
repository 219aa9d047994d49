#include "app/features/connection/notifier/connection_notifier.h"

#include <gtest/gtest.h>

#include "app/features/connection/testing/connection_test_rig.h"

namespace app::features::connection {
namespace {

using namespace std::chrono_literals;
using profile::LocalProfileEntity;
using profile::ProfileEntity;
using profile::RemoteProfileEntity;
using profile::SubscriptionInfo;
using K = ConnectionStatus::Kind;

// Fixture shared by the tests below. Operations finish on the main loop, so a result may be read
// only after the loop has been drained; the helpers do that, while a test calling an operation
// directly must do it itself.
class ConnectionNotifierTest : public ::testing::Test, public testing::ConnectionTestRig {
 protected:
  // Builds the notifier with `active` as the active profile and `first` as the core's status.
  void start(std::optional<ProfileEntity> active, std::optional<ConnectionStatus> first) {
    setActive(active);
    // The status enters the stream before the notifier is built, so start-up finds it waiting.
    // With no first status the stream stays silent and the notifier has to sit out its start-up
    // wait.
    if (first) repo->status.add(*first);
    sub = container->listen(
        connectionNotifierProvider,
        [this](const ConnectionState*, const ConnectionState& s) { states.push_back(s); });
    container->read(connectionNotifierProvider);
    settle();
  }
  // Plays the core reporting a status, then drains the loop so that the state and the lock have
  // followed it on return.
  void push(ConnectionStatus s) {
    repo->status.add(std::move(s));
    settle();
  }
  void settle() { tk::drainMainLoop(); }
  // For operations that can finish without the clock moving or a held call being released. A
  // failed assertion leaves this helper, not the calling test, which carries on.
  void run(tk::Future<void> f) {
    settle();
    ASSERT_TRUE(f.isReady());
    f.value();
  }
  // The outcome of an abort or a stop for quitting.
  ConnectionResult<tk::Unit> outcome(tk::Future<ConnectionResult<tk::Unit>> f) {
    settle();
    EXPECT_TRUE(f.isReady());
    // The fatal assertions of GoogleTest return without a value and so cannot be used in a
    // function that returns one. An unanswered future therefore becomes a failure here, instead of
    // its value being read too early.
    if (!f.isReady())
      return std::unexpected(connection_failure::unexpected(std::string("not answered")));
    return f.value();
  }

  ConnectionNotifier& notifier() { return container->notifier(connectionNotifierProvider); }
  const ConnectionState& state() { return container->read(connectionNotifierProvider); }
  bool locked() { return container->read(connectionActionLockedProvider); }
  bool startedByUser() {
    // A key that was never written reads as false. A test that wants to show the wish being
    // cleared must first make it true, or the check would pass without any clearing.
    return core::preferences::PreferencesEntry<bool>(*store, kStartedByUserKey, false).read();
  }
  void setStartedByUser(bool v) {
    core::preferences::PreferencesEntry<bool>(*store, kStartedByUserKey, false).write(v);
  }
  // Searches everything recorded so far for a part of a line, so a match tells that the text was
  // logged, not when.
  bool logged(const std::string& text) {
    for (const auto& t : logs->texts()) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A negative duration gives a time ahead: ago(1h) lies an hour back, ago(-24h) is this time
  // tomorrow by the test's clock.
  profile::DateTime ago(tk::Duration d) {
    return profile::DateTime{
        std::chrono::time_point_cast<std::chrono::microseconds>(clock.wallNow() - d), true};
  }
  ProfileEntity local(const std::string& id) { return LocalProfileEntity{id, true, id}; }
  ProfileEntity remote(const std::string& id, SubscriptionInfo info, tk::Duration updatedAgo) {
    RemoteProfileEntity r;
    r.id = id;
    r.active = true;
    r.name = id;
    r.url = "https://sub.example/" + id;
    r.lastUpdate = ago(updatedAgo);
    r.subInfo = info;
    return r;
  }
  // Restricted by its date, an hour past.
  SubscriptionInfo expired() {
    SubscriptionInfo i;
    i.total = 1000;
    i.expire = ago(1h);
    return i;
  }
  // Restricted by traffic alone: 600 + 400 reaches the total of 1000 exactly, which already counts
  // as used up, while the expiry lies 30 days ahead.
  SubscriptionInfo usedUp() {
    SubscriptionInfo i;
    i.upload = 600;
    i.download = 400;
    i.total = 1000;
    i.expire = ago(-24h * 30);
    return i;
  }
  // Brings the notifier to connected through a real toggle, so the lock has been taken and
  // released again. The clock has not moved since, so the toggle still throttles: a test must
  // advance at least 1.5 s before its next guarded action. The calls are cleared to leave just
  // what follows.
  void connectedWith(const ProfileEntity& p) {
    start(p, ConnectionStatus::disconnected());
    run(notifier().toggleConnection());
    push(ConnectionStatus::connecting());
    push(ConnectionStatus::connected());
    repo->calls.clear();
  }

  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  tk::Subscription sub;
  std::vector<ConnectionState> states;
};

TEST_F(ConnectionNotifierTest, StartupStopsALeftoverEngineOnly) {
  struct Case {
    const char* name;
    std::optional<ConnectionStatus> first;
    bool stops;
  };
  for (const Case& c : {Case{"running", ConnectionStatus::connected(), true},
                        Case{"starting", ConnectionStatus::connecting(), true},
                        Case{"stopped", ConnectionStatus::disconnected(), false},
                        Case{"no status in 2 s", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    sub.cancel();
    reset();
    // Set beforehand so that the last check proves start-up cleared the wish, even where there was
    // no engine to stop.
    setStartedByUser(true);
    start(std::nullopt, c.first);
    // Reaches the 2 s limit of the wait for a first status, which settles the case where none
    // arrives. It stays below the 8 s allowed for the stop itself.
    clock.advance(2s);
    const std::vector<std::string> expected = c.stops
                                                  ? std::vector<std::string>{"setup", "disconnect"}
                                                  : std::vector<std::string>{"setup"};
    EXPECT_EQ(repo->calls, expected);
    EXPECT_FALSE(startedByUser());
  }
}

TEST_F(ConnectionNotifierTest, ThrottleThenLockGuardRepeatedToggles) {
  start(local("A"), ConnectionStatus::disconnected());
  ASSERT_TRUE(state().hasValue());
  run(notifier().toggleConnection());
  EXPECT_EQ(repo->calls, (std::vector<std::string>{"setup", "connect A"}));
  EXPECT_TRUE(locked());
  EXPECT_TRUE(startedByUser());

  // The toggle began at 0 s. At 1 s the throttle refuses the next; at 1.5 s the throttle has
  // passed and the lock, still waiting for a status, refuses instead. The refused tap at 1 s does
  // not restart the throttle, or the one at 1.5 s would be throttled too.
  clock.advance(1s);
  run(notifier().toggleConnection());
  EXPECT_TRUE(logged("toggle throttled to avoid rapid repeated taps"));
  clock.advance(500ms);
  run(notifier().toggleConnection());
  EXPECT_TRUE(logged("connection action is locked, ignoring repeated tap"));
  EXPECT_EQ(repo->calls.size(), 2u);

  // Connecting is a passing status and leaves the lock in place; connected is the one that
  // releases it.
  push(ConnectionStatus::connecting());
  EXPECT_TRUE(locked());
  push(ConnectionStatus::connected());
  EXPECT_FALSE(locked());
  EXPECT_TRUE(isConnected(state()));
  EXPECT_EQ(container->read(serviceRunningProvider), tk::state::AsyncValue<bool>::data(true));

  // Connected: a toggle disconnects and clears the wish to be connected.
  clock.advance(2s);
  run(notifier().toggleConnection());
  EXPECT_EQ(repo->calls.back(), "disconnect");
  EXPECT_FALSE(startedByUser());
}

TEST_F(ConnectionNotifierTest, TheLockGivesWayAfterThirtySecondsAndOnTransitions) {
  start(local("A"), ConnectionStatus::disconnected());
  run(notifier().toggleConnection());
  EXPECT_TRUE(locked());
  // Without a status from the core the lock holds at 29 s and gives way at exactly 30 s.
  clock.advance(29s);
  EXPECT_TRUE(locked());
  clock.advance(1s);
  EXPECT_FALSE(locked());
  EXPECT_TRUE(logged("action lock timeout reached, force unlock"));

  // A toggle while the status is on its way releases the lock at once.
  push(ConnectionStatus::connecting());
  // Throttle and lock have both run out by now, so the toggle gets as far as looking at the
  // status, finds it neither connected nor stopped, and backs off.
  run(notifier().toggleConnection());
  EXPECT_TRUE(logged("switching status, debounce"));
  EXPECT_FALSE(locked());
}

TEST_F(ConnectionNotifierTest, FailuresReleaseTheLockAndToggleFromTheErrorConnectsAgain) {
  start(local("A"), ConnectionStatus::disconnected());
  repo->failures["connect"] = connection_failure::missingPrivilege();
  run(notifier().toggleConnection());
  ASSERT_TRUE(state().hasValue()) << "a failure is the state's value, not an error";
  EXPECT_EQ(connectionStatusOf(state()), nullptr);
  EXPECT_EQ(connectionFailureOf(state())->toString(), "ConnectionFailure.missingPrivilege()");
  EXPECT_FALSE(locked());
  // The toggle from disconnected had set the wish, so a failed connect has to take it back.
  EXPECT_FALSE(startedByUser());
  EXPECT_EQ(container->read(serviceRunningProvider), tk::state::AsyncValue<bool>::data(false));

  repo->failures.clear();
  clock.advance(2s);
  run(notifier().toggleConnection());
  EXPECT_EQ(repo->calls.back(), "connect A");
  EXPECT_FALSE(startedByUser()) << "a toggle from the error form does not write the wish";

  // A disconnected status with a failure from the core clears the wish and the lock.
  setStartedByUser(true);
  push(ConnectionStatus::disconnected(connection_failure::unexpected(std::string("boom"))));
  EXPECT_FALSE(startedByUser());
  EXPECT_FALSE(locked());
}

TEST_F(ConnectionNotifierTest, AStartUpSetupFailureStaysOnShowUntilTheNextConnect) {
  // Registered before the notifier is built, because the first build is what runs the setup.
  repo->failures["setup"] = connection_failure::unexpected(std::string("table held"));
  // The core's first status, a plain stopped one, comes after the failed setup.
  start(local("A"), ConnectionStatus::disconnected());
  ASSERT_NE(connectionFailureOf(state()), nullptr) << "the window is told why";
  EXPECT_EQ(connectionFailureOf(state())->toString(),
            connection_failure::unexpected(std::string("table held"))->toString());
  // The core's plain stopped status says nothing new.
  push(ConnectionStatus::disconnected());
  ASSERT_NE(connectionFailureOf(state()), nullptr);

  // A connect tries again and tells its own outcome.
  repo->failures.clear();
  // No clock advance is needed: start-up work does not count as an action for the throttle.
  run(notifier().toggleConnection());
  EXPECT_EQ(repo->calls.back(), "connect A");
  ASSERT_NE(connectionStatusOf(state()), nullptr);
  // The connect was accepted but the core has reported nothing yet, so the state falls back to the
  // plain stopped status, now without the start-up failure.
  EXPECT_EQ(*connectionStatusOf(state()), ConnectionStatus::disconnected());
  push(ConnectionStatus::connecting());
  push(ConnectionStatus::connected());
  EXPECT_EQ(*connectionStatusOf(state()), ConnectionStatus::connected());
}

TEST_F(ConnectionNotifierTest, NoActiveProfileConnectsNothing) {
  start(std::nullopt, ConnectionStatus::disconnected());
  run(notifier().toggleConnection());
  EXPECT_EQ(repo->calls, std::vector<std::string>{"setup"});
  // No connect means no status will follow to release the lock, so it must not stay held until the
  // 30 s limit.
  EXPECT_FALSE(locked());
  EXPECT_TRUE(logged("no active profile, not connecting"));
}

TEST_F(ConnectionNotifierTest, PreflightRefusesRestrictedSubscriptionsWithoutFreeNodes) {
  struct Case {
    const char* name;
    bool expiredSub;
    bool freeNodes;
    std::optional<std::string> message;  // none: the connect goes ahead
  };
  for (const Case& c : {Case{"expired, free nodes", true, true, std::nullopt},
                        Case{"expired, no free nodes", true, false,
                             "Subscription expired. No free nodes are currently available."},
                        Case{"used up, no free nodes", false, false,
                             "No remaining traffic and no free nodes are currently available."}}) {
    SCOPED_TRACE(c.name);
    repo->calls.clear();
    nodes->visibleNodes = c.freeNodes;
    const auto p = remote("R", c.expiredSub ? expired() : usedUp(), 30s);
    // The first case builds the notifier and the later ones reuse it. They swap the profile while
    // disconnected, which triggers no reconnect, and advance 2 s to get past the previous toggle's
    // throttle. The profile is then 32 s old, still under the 60 s that would cause a download.
    if (!container->exists(connectionNotifierProvider)) {
      start(p, ConnectionStatus::disconnected());
    } else {
      setActive(p);
      clock.advance(2s);
    }
    // The provider watches the active profile, not the node list, so a change in free nodes alone
    // would leave the previous case's answer standing.
    container->invalidate(connectionEntryAllowedProvider);
    auto entry = container->listen(
        connectionEntryAllowedProvider,
        [](const tk::state::AsyncValue<bool>*, const tk::state::AsyncValue<bool>&) {});
    container->read(connectionEntryAllowedProvider);
    settle();
    // Both subscriptions are restricted, so the answer comes down to whether a free node is left.
    EXPECT_EQ(container->read(connectionEntryAllowedProvider),
              tk::state::AsyncValue<bool>::data(c.freeNodes));
    run(notifier().toggleConnection());
    if (c.message) {
      EXPECT_EQ(std::count(repo->calls.begin(), repo->calls.end(), "connect R"), 0);
      const auto failure = connectionFailureOf(state());
      ASSERT_NE(failure, nullptr);
      const auto* u = dynamic_cast<const UnexpectedConnectionFailure*>(failure.get());
      ASSERT_NE(u, nullptr);
      ASSERT_NE(u->friendlyError(), nullptr);
      EXPECT_EQ(u->friendlyError()->message, *c.message);
      EXPECT_FALSE(locked());
      EXPECT_FALSE(startedByUser());
    } else {
      EXPECT_EQ(repo->calls.back(), "connect R");
      // Connected and then disconnected releases the lock and leaves a state from which the next
      // case's toggle connects.
      push(ConnectionStatus::connected());
      push(ConnectionStatus::disconnected());
    }
    EXPECT_TRUE(profiles->calls.empty()) << "updated 30 s ago: no download";
  }
}

TEST_F(ConnectionNotifierTest, AnOldRestrictedSubscriptionIsDownloadedOnceBeforeDeciding) {
  // Two minutes is past the 60 s age, so the check downloads before deciding. The downloaded copy
  // has 600 + 0 of 1000 used and is no longer restricted.
  const auto stale = remote("R", usedUp(), 2min);
  auto fresh = *stale.remote();
  fresh.subInfo->download = 0;
  profiles->profiles = {ProfileEntity(fresh)};
  start(stale, ConnectionStatus::disconnected());
  // Drops calls made while starting, so the list shows the toggle's download alone.
  profiles->calls.clear();
  run(notifier().toggleConnection());
  EXPECT_EQ(profiles->calls, std::vector<std::string>{"update R"});
  EXPECT_EQ(repo->calls.back(), "connect R");
  EXPECT_EQ(nodes->visibleNodeChecks, 0) << "traffic left after the download";

  // A profile with no allowance (total 0) is never restricted by traffic.
  SubscriptionInfo unlimited;
  unlimited.download = 1'000'000;
  unlimited.expire = ago(-24h);
  auto allowed =
      canConnectWithProfile(subscriptionGateOf(*container), remote("U", unlimited, 2min));
  settle();
  EXPECT_TRUE(allowed.value());
}

TEST_F(ConnectionNotifierTest, ReconnectsOnlyWhenAnotherProfileBecomesActive) {
  connectedWith(local("A"));
  // Puts the toggle's throttle behind, so the silence after the rename comes from the unchanged id
  // and not from the throttle.
  clock.advance(2s);

  // The same profile refreshed: nothing.
  auto renamed = LocalProfileEntity{"A", true, "A renamed"};
  setActive(ProfileEntity(renamed));
  EXPECT_TRUE(repo->calls.empty());

  setActive(local("B"));
  EXPECT_EQ(repo->calls, std::vector<std::string>{"reconnect B"});
  EXPECT_TRUE(locked());
  push(ConnectionStatus::connected());  // unchanged, dropped by the stream
  push(ConnectionStatus::disconnecting());
  // Coming after disconnecting, this connected is a real change, so it reaches the notifier and
  // releases the reconnect's lock.
  push(ConnectionStatus::connected());
  EXPECT_FALSE(locked());

  // The active profile goes away: disconnect.
  repo->calls.clear();
  clock.advance(2s);
  setActive(std::nullopt);
  EXPECT_EQ(repo->calls, std::vector<std::string>{"disconnect"});
}

TEST_F(ConnectionNotifierTest, AProfileChangeRightAfterAToggleIsThrottledForGood) {
  connectedWith(local("A"));
  setActive(local("B"));  // less than 1.5 s after the toggle began
  // The wait shows that a throttled reconnect is dropped, not postponed until the throttle has
  // passed.
  clock.advance(5s);
  EXPECT_TRUE(repo->calls.empty());
  EXPECT_TRUE(logged("reconnect throttled to avoid rapid repeated taps"));
}

TEST_F(ConnectionNotifierTest, AReconnectRefusedByThePreflightStopsTheEngine) {
  connectedWith(local("A"));
  clock.advance(2s);
  setActive(remote("R", expired(), 30s));
  // The engine was still running with the old profile, so a refused switch stops it instead of
  // leaving it connected. The refusal, not the stop, is what the state then holds.
  EXPECT_EQ(repo->calls, std::vector<std::string>{"disconnect"});
  EXPECT_NE(connectionFailureOf(state()), nullptr);
}

TEST_F(ConnectionNotifierTest, AbortOnlyStopsAConnectionAndRespectsTheThrottle) {
  start(local("A"), ConnectionStatus::disconnected());
  // With nothing to stop, the abort answers success. It does not count as an action either: the
  // toggle right after it is not throttled.
  EXPECT_TRUE(outcome(notifier().abortConnection()));
  EXPECT_EQ(repo->calls, std::vector<std::string>{"setup"});

  run(notifier().toggleConnection());
  push(ConnectionStatus::connected());
  clock.advance(1s);
  // A throttled abort answers success as well, so success alone does not mean the engine was
  // stopped; the call list tells. The refused abort leaves the throttle as it was: one second
  // later, 2 s after the toggle, the next one goes through.
  EXPECT_TRUE(outcome(notifier().abortConnection()));
  EXPECT_EQ(repo->calls.back(), "connect A") << "1 s after the toggle: throttled";
  clock.advance(1s);
  EXPECT_TRUE(outcome(notifier().abortConnection()));
  EXPECT_EQ(repo->calls.back(), "disconnect");
  EXPECT_TRUE(startedByUser()) << "an abort keeps the wish to be connected";
}

// A stop the engine refuses: the abort answers the failure the state holds as well, and the stop
// for quitting (which tries again, the state saying nothing of a stop) answers it too.
TEST_F(ConnectionNotifierTest, AFailedStopIsAnsweredByTheAbortAndTheStopForQuit) {
  start(local("A"), ConnectionStatus::disconnected());
  run(notifier().toggleConnection());
  push(ConnectionStatus::connected());
  clock.advance(2s);
  const auto refused = connection_failure::unexpected(std::string("the engine would not stop"));
  // The failure stays registered, so the abort and the later stop for quitting both meet it.
  repo->failures["disconnect"] = refused;
  const auto aborted = outcome(notifier().abortConnection());
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(sameFailure(aborted.error(), refused));
  EXPECT_TRUE(sameFailure(connectionFailureOf(state()), refused));
  const auto stopped = outcome(notifier().stopForQuit());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(sameFailure(stopped.error(), refused));
  EXPECT_EQ(repo->calls.back(), "disconnect");
  EXPECT_TRUE(logged("error stopping the engine on quit"));
}

TEST_F(ConnectionNotifierTest, StoppingForQuitIgnoresTheThrottleAndTheLock) {
  start(local("A"), ConnectionStatus::disconnected());
  EXPECT_TRUE(outcome(notifier().stopForQuit()));
  EXPECT_EQ(repo->calls, std::vector<std::string>{"setup"}) << "nothing runs";

  run(notifier().toggleConnection());
  push(ConnectionStatus::connected());
  // Moments after the connect: the abort is throttled, but quitting still stops the engine.
  EXPECT_TRUE(outcome(notifier().abortConnection()));
  EXPECT_EQ(repo->calls.back(), "connect A");
  EXPECT_TRUE(outcome(notifier().stopForQuit()));
  EXPECT_EQ(repo->calls.back(), "disconnect");

  // A stop already under way is waited for, not repeated.
  push(ConnectionStatus::connected());
  clock.advance(2s);
  repo->calls.clear();
  // Holds the disconnect unanswered until it is released, which keeps the abort's stop under way
  // while the quit arrives.
  repo->holding = {"disconnect"};
  auto abort = notifier().abortConnection();
  auto quit = notifier().stopForQuit();
  settle();
  // The quit must not answer before the running stop does, or the application could close with the
  // engine still up.
  EXPECT_FALSE(quit.isReady());
  repo->release("disconnect");
  push(ConnectionStatus::disconnected());
  EXPECT_TRUE(outcome(quit));
  EXPECT_TRUE(outcome(abort));
  // One disconnect served both callers.
  EXPECT_EQ(repo->calls, std::vector<std::string>{"disconnect"});
}

}  // namespace
}  // namespace app::features::connection
