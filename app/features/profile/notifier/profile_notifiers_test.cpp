/*
 * Drives the notifiers, the update family and the stream providers against a fake repository that
 * records its calls and can fail or hold an operation. Futures are completed by pumping the main
 * loop, while the release delay runs on a virtual clock, so no test waits for real time. The add
 * tests share a fixture whose callbacks read its members at call time; the other tests build their
 * own repository and callbacks.
 */
#include "app/features/profile/notifier/profile_notifiers.h"

#include <gtest/gtest.h>

#include "app/core/testing/test_support.h"
#include "app/features/profile/testing/fake_profile_repository.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/state/container.h"

namespace app::features::profile {
namespace {

using namespace std::chrono_literals;
using testing::FakeProfileRepository;

// Pumps the main loop until `f` is ready. `ASSERT_TRUE` needs a function that returns void, and
// when it fails it leaves only this helper, so the calling test goes on.
void settle(const tk::Future<void>& f) {
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
}

// Supplies the notifier's dependencies from plain members. The callbacks capture `this`, so a test
// can change a member between two adds and the same notifier sees the new value.
class AddProfileTest : public ::testing::Test {
 protected:
  AddProfileNotifier::Deps deps() {
    AddProfileNotifier::Deps d;
    d.repository = &repo;
    d.activeProfile = [this] {
      return tk::makeValueFuture(ProfileResult<std::optional<ProfileEntity>>(activeProfile));
    };
    d.markNewProfileActive = [this] { return markNewActive; };
    d.showFailure = [this](const ProfileFailurePtr& f) { shown.push_back(f); };
    // Hands out the queued digits in order. A test must queue one for each draw it causes, since
    // `front()` needs a non-empty deque.
    d.randomDigit = [this] {
      int d = digits.front();
      digits.pop_front();
      return d;
    };
    return d;
  }
  LocalProfileEntity local(const std::string& name, bool active = false) {
    return LocalProfileEntity{newProfileId(), active, name};
  }

  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  FakeProfileRepository repo;
  std::optional<ProfileEntity> activeProfile;
  bool markNewActive = false;
  std::deque<int> digits;
  std::vector<ProfileFailurePtr> shown;
};

TEST_F(AddProfileTest, LinksGoToTheDownloadAndTheFirstProfileBecomesActive) {
  AddProfileNotifier n(deps());
  settle(n.add("https://h.example/sub?token=tk-secret"));
  // The trailing `true` comes from there being no active profile, as `markNewActive` is false
  // here.
  EXPECT_EQ(repo.calls,
            std::vector<std::string>{"addByUrl https://h.example/sub?token=tk-secret true"});
  EXPECT_EQ(n.state().status, OperationStatus::done);
  EXPECT_TRUE(shown.empty()) << "success shows nothing";
  // The token is part of the URL handed to the repository but must not show up in any log message.
  for (auto& r : logs->records) {
    EXPECT_EQ(r.message.find("tk-secret"), std::string::npos) << r.message;
  }

  // With an active profile the preference decides.
  activeProfile = ProfileEntity(local("A", true));
  // Now a profile is active, so `markNewActive` decides and the call ends in `false`.
  settle(n.add("https://h.example/other"));
  EXPECT_EQ(repo.calls.back(), "addByUrl https://h.example/other false");
}

TEST_F(AddProfileTest, TakenNamesGetDigitsAndWarpIsReplacedOnlyOnceTheNewOneStands) {
  // Both the plain name and the first numbered one are taken, which forces two draws: 3 gives "My
  // Sub3", still taken, and 5 gives the free "My Sub35".
  repo.profiles = {local("My Sub"), local("My Sub3")};
  digits = {3, 5};
  AddProfileNotifier n(deps());
  settle(n.add("#profile-title: My Sub\n{}"));
  EXPECT_EQ(repo.calls.back(), "addByContent My Sub35 true");

  ProfileEntity oldWarp = local(kWarpProfileName);
  repo.profiles = {oldWarp};
  repo.calls.clear();
  // Only the add is made to fail; the lookup before it still finds the old WARP profile.
  repo.failures["addByContent"] = invalidConfigFailure("refused");
  settle(n.add(std::string("#profile-title: ") + kWarpProfileName + "\n{}"));
  EXPECT_EQ(n.state().status, OperationStatus::failed);
  EXPECT_EQ(shown.size(), 1u);
  // The whole list is compared, so a `deleteById` after the failed add would show. Lookups by name
  // are not among the recorded calls.
  EXPECT_EQ(repo.calls, std::vector<std::string>{"addByContent Vexlane WARP true"})
      << "a failed add keeps the old WARP profile";

  repo.failures.clear();
  repo.calls.clear();
  settle(n.add(std::string("#profile-title: ") + kWarpProfileName + "\n{}"));
  // The order matters: the old profile is deleted by its id only after the new one was added under
  // the same name.
  EXPECT_EQ(repo.calls, (std::vector<std::string>{"addByContent Vexlane WARP true",
                                                  "deleteById " + oldWarp.id()}));
  ASSERT_EQ(repo.profiles.size(), 1u);
  EXPECT_EQ(repo.profiles[0].name(), kWarpProfileName);
}

// Holds the first add at its wait for the active profile, so that its state is still loading when
// the second one comes.
TEST_F(AddProfileTest, ASecondAddWhileOneRunsIsDroppedAndDisposalCancelsTheDownload) {
  tk::Promise<ProfileResult<std::optional<ProfileEntity>>> slowActive;
  auto d = deps();
  d.activeProfile = [&] { return slowActive.future(); };
  auto n = std::make_unique<AddProfileNotifier>(d);
  auto first = n->add("https://h.example/a");
  auto second = n->add("https://h.example/b");
  // The dropped add completes although the first is still waiting for `slowActive`.
  EXPECT_TRUE(second.isReady() || tk::runUntil([&] { return second.isReady(); }));
  slowActive.setValue(std::nullopt);
  settle(first);
  // Only the first link reaches the repository; the second was dropped, not queued.
  EXPECT_EQ(repo.calls, std::vector<std::string>{"addByUrl https://h.example/a true"});

  ASSERT_TRUE(repo.lastCancel);
  // The download has ended, but the notifier still holds its token, so destroying the notifier
  // cancels it through `dispose`.
  n.reset();
  EXPECT_TRUE(repo.lastCancel->isCancelled());
}

TEST(UpdateProfileFamilyTest, OneHolderPerIdReleasedSixtySecondsAfterItsLastUser) {
  tk::VirtualClock clock;
  FakeProfileRepository repo;
  std::vector<ProfileFailurePtr> shown;
  // The null haptic callback and the omitted success callback are both allowed to be empty. The
  // release delay is the default 60 s.
  UpdateProfileFamily family(
      {&repo, nullptr, [&](const ProfileFailurePtr& f) { shown.push_back(f); }}, clock);
  auto a = family.acquire("a");
  // Compares the raw pointers: a second handle must lead to the same notifier.
  EXPECT_EQ(family.acquire("a").get(), a.get());
  EXPECT_NE(family.acquire("b").get(), a.get());

  // Makes the fake keep each update pending in `heldUpdates` until the test answers it.
  repo.holdUpdates = true;
  RemoteProfileEntity p{"a", false, "A", "https://h.example"};
  auto running = a->updateProfile(p);
  auto dropped = a->updateProfile(p);
  ASSERT_TRUE(tk::runUntil([&] { return dropped.isReady(); }));
  EXPECT_EQ(repo.calls, std::vector<std::string>{"update a"});
  // The second click is told that the first still runs, and starts nothing.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0]->equals(*updateRunningFailure()));
  EXPECT_EQ(a->state().status, OperationStatus::loading);
  // Ends the first update with a failure, which adds the second entry to `shown`; the first came
  // from the dropped click.
  repo.heldUpdates.front().setValue(std::unexpected(invalidConfigFailure("bad")));
  settle(running);
  EXPECT_EQ(a->state().status, OperationStatus::failed);
  EXPECT_EQ(shown.size(), 2u);

  UpdateProfileNotifier* before = a.get();
  a.reset();
  // One second short of the 60 s that began when `a` was reset, so the holder is still there.
  clock.advance(59s);
  // The temporary handle cancels the pending release and, when it goes at the end of this
  // statement, starts a new 60 s delay.
  EXPECT_EQ(family.acquire("a").get(), before) << "a returning user keeps the holder";
  // 61 s after that restart the delay has passed and the holder is gone.
  clock.advance(61s);
  EXPECT_FALSE(family.contains("a"));
}

// What shows an update (the home page's button) learns when it starts and when it ends, for
// either outcome, and asking whether one runs makes no holder.
TEST(UpdateProfileFamilyTest, TellsEachStartAndEndOfAnUpdateByTheProfilesId) {
  tk::VirtualClock clock;
  FakeProfileRepository repo;
  UpdateProfileFamily family({&repo, nullptr, [](const ProfileFailurePtr&) {}}, clock);
  // Asking `updating` inside the listener checks that the state has already changed when the id is
  // announced.
  std::vector<std::pair<std::string, bool>> told;  // (id, running when told)
  auto sub = family.changes().listen(
      [&](const std::string& id) { told.emplace_back(id, family.updating(id)); });
  // Asked before anything is acquired, so the next line can show that the question created no
  // entry.
  EXPECT_FALSE(family.updating("a"));
  EXPECT_FALSE(family.contains("a"));

  repo.holdUpdates = true;
  auto a = family.acquire("a");
  const RemoteProfileEntity p{"a", false, "A", "https://h.example"};
  // Both outcomes run on the same handle, so the second round also shows that a finished update
  // can be started again.
  for (auto outcome : {ProfileResult<tk::Unit>(tk::Unit{}),
                       ProfileResult<tk::Unit>(std::unexpected(invalidConfigFailure("bad")))}) {
    told.clear();
    auto running = a->updateProfile(p);
    ASSERT_TRUE(tk::runUntil([&] { return !told.empty(); }));
    EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"a", true}}));
    EXPECT_TRUE(family.updating("a"));
    EXPECT_FALSE(family.updating("b"));
    repo.heldUpdates.front().setValue(outcome);
    // Removes the answered promise, so that `front()` is the new update's promise in the next
    // round.
    repo.heldUpdates.pop_front();
    settle(running);
    // Waits for the second announcement separately, so the test does not rely on it arriving
    // before the update's future completes.
    ASSERT_TRUE(tk::runUntil([&] { return told.size() == 2; }));
    EXPECT_EQ(told[1], (std::pair<std::string, bool>{"a", false}));
  }
  EXPECT_FALSE(family.contains("b")) << "asking made no holder";
}

// The id "a" and the name "A" differ, so the check tells which of the two the success callback was
// given.
TEST(UpdateProfileFamilyTest, AnUpdateThatWorksTellsTheUserItsName) {
  tk::VirtualClock clock;
  FakeProfileRepository repo;
  std::vector<std::string> updated;
  UpdateProfileFamily family({&repo, nullptr, [](const ProfileFailurePtr&) {},
                              [&](const std::string& name) { updated.push_back(name); }},
                             clock);
  auto a = family.acquire("a");
  auto run = a->updateProfile(RemoteProfileEntity{"a", false, "A", "https://h.example"});
  settle(run);
  EXPECT_EQ(a->state().status, OperationStatus::done);
  EXPECT_EQ(updated, std::vector<std::string>{"A"});
}

TEST(ActiveProfileProviders, FollowTheRepositoryAndHoldItsFailures) {
  auto repo = std::make_shared<FakeProfileRepository>();
  tk::VirtualClock clock;
  // The repository provider throws unless it is overridden, so the container gets the fake from
  // the start.
  tk::state::Container container(
      {profileRepositoryProvider.overrideWithValue(std::shared_ptr<ProfileRepository>(repo))},
      clock);
  std::vector<ActiveProfileState> seen;
  auto sub = container.listen(
      activeProfileProvider, [&](auto*, const auto& next) { seen.push_back(next); }, true);
  std::vector<tk::state::AsyncValue<ProfileResult<bool>>> any;
  auto sub2 = container.listen(
      hasAnyProfileProvider, [&](auto*, const auto& n) { any.push_back(n); }, true);

  ProfileEntity p = LocalProfileEntity{newProfileId(), true, "A"};
  repo->active.add(std::optional<ProfileEntity>(p));
  repo->hasAny.add(true);
  // Each provider follows its own stream, so the loop runs until both have delivered a value.
  ASSERT_TRUE(tk::runUntil([&] { return seen.back().hasValue() && any.back().hasValue(); }));
  EXPECT_EQ(activeProfileOf(seen.back()), std::optional<ProfileEntity>(p));
  EXPECT_EQ(*any.back().valueOrNull(), ProfileResult<bool>(true));

  const auto gone = notFoundFailure();
  repo->active.add(std::unexpected(gone));
  repo->hasAny.add(std::unexpected(gone));
  // A failure arrives as a value: the pointer is not null, but the result behind it holds an
  // error. The `!` tests that result, not the bool inside it.
  ASSERT_TRUE(
      tk::runUntil([&] { return !*seen.back().valueOrNull() && !*any.back().valueOrNull(); }));
  EXPECT_EQ(seen.back().valueOrNull()->error(), gone) << "the repository's failure, as it is";
  EXPECT_EQ(any.back().valueOrNull()->error(), gone);
  // `activeProfileOf` turns the failure into no profile, although the state does have a value.
  EXPECT_EQ(activeProfileOf(seen.back()), std::nullopt);
}

}  // namespace
}  // namespace app::features::profile
