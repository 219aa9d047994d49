#include "app/features/profile/notifier/profiles_update_notifier.h"

#include <gtest/gtest.h>

#include "app/core/testing/test_support.h"
#include "app/features/profile/testing/fake_profile_repository.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::profile {
namespace {

using namespace std::chrono_literals;
using testing::FakeProfileRepository;

class ProfilesUpdate : public ::testing::Test {
 protected:
  std::unique_ptr<ForegroundProfilesUpdateNotifier> make() {
    return std::make_unique<ForegroundProfilesUpdateNotifier>(
        ForegroundProfilesUpdateNotifier::Deps{&repo, store.get(), &clock, [this] { return intro; },
                                               [this] { return signedIn; }});
  }
  RemoteProfileEntity remote(const std::string& name, std::optional<std::chrono::hours> interval,
                             std::chrono::seconds age) {
    RemoteProfileEntity p{newProfileId(), false, name, "https://h.example/" + name,
                          localNow(clock.wallNow() - age)};
    if (interval) p.options = ProfileOptions{*interval};
    return p;
  }
  std::vector<std::string> updates() const {
    std::vector<std::string> out;
    for (auto& c : repo.calls) {
      if (c.starts_with("update ")) out.push_back(c);
    }
    return out;
  }
  int listings() const {
    return static_cast<int>(std::count(repo.calls.begin(), repo.calls.end(), "watchAll"));
  }

  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  core::testing::TempDataHome home;
  std::unique_ptr<core::preferences::Store> store =
      tk::prefs::Preferences::load({.file = home.path() / "prefs.json", .keyPrefix = "vexlane."});
  tk::VirtualClock clock;
  FakeProfileRepository repo;
  bool intro = true;
  bool signedIn = false;
};

TEST_F(ProfilesUpdate, StartsTwoSecondsAfterSignInAndNotAtAllWhenSignedOutAgain) {
  auto n = make();
  clock.advance(10s);
  EXPECT_EQ(listings(), 0) << "signed out: no run";

  signedIn = true;
  n->onSignedInChanged(false, true);
  clock.advance(1s);
  signedIn = false;
  n->onSignedInChanged(true, false);
  clock.advance(10s);
  EXPECT_EQ(listings(), 0) << "the start timer was cancelled";

  signedIn = true;
  n->onSignedInChanged(false, true);
  clock.advance(1900ms);
  EXPECT_EQ(listings(), 0);
  clock.advance(100ms);
  EXPECT_EQ(listings(), 1);
  EXPECT_TRUE(store->getString(kProfilesUpdateCheckKey));
}

TEST_F(ProfilesUpdate, UpdatesDueRemoteProfilesOnlyAndForcedRunsUpdateAll) {
  auto due = remote("due", 1h, 2h);
  auto fresh = remote("fresh", 6h, 1h);
  auto manual = remote("manual", std::nullopt, 48h);
  repo.profiles = {due, fresh, manual, LocalProfileEntity{newProfileId(), false, "local"}};
  auto n = make();
  auto run = n->updateProfiles();
  ASSERT_TRUE(tk::runUntil([&] { return run.isReady(); }));
  EXPECT_EQ(updates(), std::vector<std::string>{"update " + due.id});
  EXPECT_EQ(n->state(),
            ForegroundProfilesUpdateNotifier::State::data(ProfileUpdateOutcome{"due", true}));

  repo.calls.clear();
  auto forced = n->trigger();
  ASSERT_TRUE(tk::runUntil([&] { return forced.isReady(); }));
  EXPECT_EQ(updates(), (std::vector<std::string>{"update " + due.id, "update " + fresh.id,
                                                 "update " + manual.id}));
}

TEST_F(ProfilesUpdate, ARunSoonAfterTheLastOnlyRewritesTheStampAndTheNextOneUpdates) {
  repo.profiles = {remote("due", 1h, 2h)};
  store->setString(kProfilesUpdateCheckKey, formatLocalStamp(clock.wallNow() - 300s));
  intro = signedIn = true;
  auto n = make();
  clock.advance(2s);
  EXPECT_EQ(listings(), 0);
  EXPECT_EQ(parseLocalStamp(*store->getString(kProfilesUpdateCheckKey)),
            std::chrono::time_point_cast<std::chrono::microseconds>(clock.wallNow()));
  clock.advance(450s);
  EXPECT_EQ(listings(), 0);
  clock.advance(450s);
  EXPECT_EQ(listings(), 1);
  EXPECT_EQ(updates().size(), 1u);

  EXPECT_FALSE(parseLocalStamp("not a date"));
  EXPECT_FALSE(parseLocalStamp(""));
}

TEST_F(ProfilesUpdate, ATimedOutProfileFailsAloneAndRunsNeverOverlap) {
  auto slow = remote("slow", 1h, 2h);
  auto next = remote("next", 1h, 2h);
  auto gone = remote("gone", 1h, 2h);
  repo.profiles = {slow, next, gone};
  repo.holdUpdates = true;
  auto n = make();
  auto run = n->updateProfiles();
  ASSERT_TRUE(tk::runUntil([&] { return updates().size() == 1; }));

  // A second run while this one goes does nothing.
  auto second = n->updateProfiles();
  EXPECT_TRUE(tk::runUntil([&] { return second.isReady(); }));
  EXPECT_EQ(listings(), 1);

  clock.advance(25s);
  EXPECT_EQ(n->state(),
            ForegroundProfilesUpdateNotifier::State::data(ProfileUpdateOutcome{"slow", false}));
  ASSERT_TRUE(tk::runUntil([&] { return updates().size() == 2; }));
  // A profile deleted while the run goes is not updated: each row is read again at its turn.
  std::erase_if(repo.profiles, [&](const ProfileEntity& p) { return p.id() == gone.id; });
  repo.heldUpdates.back().setValue(std::unexpected(invalidConfigFailure("bad")));
  ASSERT_TRUE(tk::runUntil([&] { return run.isReady(); }));
  EXPECT_EQ(updates(), (std::vector<std::string>{"update " + slow.id, "update " + next.id}));
  EXPECT_EQ(n->state(),
            ForegroundProfilesUpdateNotifier::State::data(ProfileUpdateOutcome{"next", false}));
}

TEST_F(ProfilesUpdate, AnUnreadableListFailsTheRunButStillStampsIt) {
  const auto locked = unexpectedFailure("db locked");
  repo.failures["watchAll"] = locked;
  auto n = make();
  auto run = n->updateProfiles();
  ASSERT_TRUE(tk::runUntil([&] { return run.isReady(); }));
  ASSERT_FALSE(run.hasError()) << "the failure is the run's answer";
  EXPECT_EQ(run.value(), ProfileResult<tk::Unit>(std::unexpected(locked)));
  EXPECT_TRUE(store->getString(kProfilesUpdateCheckKey));

  // Run by the scheduler, the run ends unfinished and says why.
  auto again = n->trigger();
  ASSERT_TRUE(tk::runUntil([&] { return again.isReady(); }));
  const auto failed = std::find_if(logs->records.begin(), logs->records.end(), [](auto& r) {
    return r.text() == "[W] profiles update worker: run failed";
  });
  ASSERT_NE(failed, logs->records.end());
  EXPECT_EQ(failed->failure, locked);
  EXPECT_EQ(failed->errorText, "ProfileFailure.unexpected(error: db locked, stackTrace: null)");
}

TEST(PeriodicTaskSchedulerTest, LooksAtHalfTheIntervalAndRepeatsUnfinishedRuns) {
  tk::VirtualClock clock;
  using Outcome = PeriodicTaskScheduler::Outcome;
  int runs = 0;
  bool fail = false;
  PeriodicTaskScheduler s(
      {"worker", 900s, 300s, 300s, 10800s},
      [&]() -> tk::Future<Outcome> {
        ++runs;
        // A failure answered and an error raised both leave the run unfinished.
        if (fail && runs % 2 == 1) {
          return tk::makeFailureFuture<tk::Unit, core::model::FailurePtr>(unexpectedFailure("x"));
        }
        if (fail)
          return tk::makeErrorFuture<Outcome>(std::make_exception_ptr(std::runtime_error("x")));
        return tk::makeValueFuture(Outcome(tk::Unit{}));
      },
      clock);
  s.start();
  tk::drainMainLoop();
  EXPECT_EQ(runs, 1);
  clock.advance(899s);
  EXPECT_EQ(runs, 1);
  clock.advance(1s);
  EXPECT_EQ(runs, 2);
  fail = true;
  clock.advance(900s);
  EXPECT_EQ(runs, 3);
  clock.advance(300s);
  EXPECT_EQ(runs, 4) << "a failed run is repeated after the time-out";
  auto stopped = s.stop();
  EXPECT_TRUE(tk::runUntil([&] { return stopped.isReady(); }));
  clock.advance(3600s);
  EXPECT_EQ(runs, 4);
  EXPECT_THROW(PeriodicTaskScheduler(
                   {"bad", 500s, 300s, 300s, 10800s},
                   [] { return tk::makeValueFuture(Outcome(tk::Unit{})); }, clock),
               std::invalid_argument);
}

}  // namespace
}  // namespace app::features::profile
