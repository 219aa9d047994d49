// Keeps the remote profiles fresh while the app runs: a periodic task ("profiles update worker",
// every 900 s, a run waited for at most 300 s) that re-downloads, one after the other, the remote
// profiles whose own update interval has passed, each download waited for at most 25 s. The task
// runs only while the intro is completed and a user is signed in, starting 2 s after both hold.
// The preference "profiles_update_check" stamps the end of every run; a run less than 900 s after
// the last one only rewrites the stamp. Runs never overlap. The state is the outcome (name,
// success) of the profile handled last. Main loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/notifier/periodic_task_scheduler.h"
#include "toolkit/async/stream.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/async_value.h"

namespace app::features::profile {

inline constexpr char kProfilesUpdateCheckKey[] = "profiles_update_check";

struct ProfileUpdateOutcome {
  std::string name;
  bool success = false;
  bool operator==(const ProfileUpdateOutcome&) const = default;
};

// The local time as the stamp stores it: ISO-8601 without a zone, milliseconds, and three more
// digits when there are microseconds. `parseLocalStamp` answers nothing for other text.
std::string formatLocalStamp(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseLocalStamp(const std::string& text);

class ForegroundProfilesUpdateNotifier final : public core::logger::AppLogger {
 public:
  using State = tk::state::AsyncValue<std::optional<ProfileUpdateOutcome>>;

  struct Deps {
    ProfileRepository* repository = nullptr;
    core::preferences::Store* store = nullptr;
    tk::Clock* clock = nullptr;
    std::function<bool()> introCompleted;
    std::function<bool()> signedIn;
  };

  explicit ForegroundProfilesUpdateNotifier(Deps deps);
  ~ForegroundProfilesUpdateNotifier();

  // Tell the notifier of changes of the account's signed-in state and of "intro_completed".
  void onSignedInChanged(std::optional<bool> previous, bool next);
  void onIntroCompletedChanged(bool value);

  // The profiles sheet's "Update Subscriptions": the next run updates every remote profile; a
  // scheduler that exists runs now.
  tk::Future<void> trigger();
  // One run; answers the repository's failure when the profile list cannot be read.
  tk::Future<ProfileResult<tk::Unit>> updateProfiles();
  // Stops the scheduler and resets every field.
  tk::Future<void> dispose();

  const State& state() const { return state_; }
  tk::Stream<State> changes() const { return changes_.stream(); }
  bool schedulerRunning() const { return running_; }

 private:
  std::shared_ptr<PeriodicTaskScheduler> createScheduler();
  void maybeStartScheduler(bool introCompleted);
  void stopScheduler();
  void setState(ProfileUpdateOutcome outcome);
  tk::Future<ProfileResult<tk::Unit>> runBody(bool force);
  // The updates due now (all of them when forced); the failure when the list cannot be read.
  tk::Future<ProfileResult<tk::Unit>> updateDueProfiles(bool force);

  Deps deps_;
  std::shared_ptr<PeriodicTaskScheduler> scheduler_;
  bool running_ = false;
  tk::Timer startTimer_;
  std::optional<tk::Future<void>> pendingStop_;
  bool force_ = false;
  int cycle_ = 0;
  std::optional<tk::Future<ProfileResult<tk::Unit>>> currentRun_;
  State state_ = State::loading();
  mutable tk::StreamController<State> changes_;
  tk::TaskScope scope_;
};

}  // namespace app::features::profile
