// The state holders between the profile repository and the screens:
//  - `activeProfileProvider` and `hasAnyProfileProvider`: the active profile (or none) and whether
//    any profile exists, following the repository's watched queries; a failure of the repository
//    is the state's value, as the repository answered it.
//  - `AddProfileNotifier`: adds one profile from a link or pasted content (a second add while one
//    runs is dropped); disposing it cancels a running link download and discards its outcome.
//  - `UpdateProfileNotifier`: re-downloads one remote profile on the user's request, one holder
//    per profile id in `UpdateProfileFamily`, each released 60 s after its last user lets go; a
//    request while one runs is told so (`updateRunning`) and changes nothing.
// Failures are handed to `showFailure` (the error dialog); successes show nothing.
// Main loop thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/profile/data/profile_repository.h"
#include "toolkit/async/cancel_token.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/stream.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/provider.h"
#include "toolkit/state/stream_provider.h"

namespace app::features::profile {

// The name of the WARP profile, replaced rather than numbered when it is added again.
inline constexpr char kWarpProfileName[] = "Vexlane WARP";

// The repository of the container; start-up overrides it with the one it built.
inline const tk::state::Provider<std::shared_ptr<ProfileRepository>> profileRepositoryProvider{
    [](tk::state::Ref&) -> std::shared_ptr<ProfileRepository> {
      throw std::logic_error("the profile repository is not loaded yet");
    },
    {.name = "profileRepositoryProvider"}};

// The active profile: loading until the repository's watched query answers, then the profile (or
// none), or the repository's failure as the value.
using ActiveProfileState = tk::state::AsyncValue<ProfileResult<std::optional<ProfileEntity>>>;

// The active profile in `state`; none while loading, on a failure, or without one.
std::optional<ProfileEntity> activeProfileOf(const ActiveProfileState& state);

inline const tk::state::StreamProvider<ProfileResult<std::optional<ProfileEntity>>>
    activeProfileProvider{
        [](tk::state::Ref& ref) {
          core::logger::Logger::named("ActiveProfile").debug("watching active profile");
          return ref.watch(profileRepositoryProvider)->watchActiveProfile();
        },
        {.name = "activeProfileProvider"}};

inline const tk::state::StreamProvider<ProfileResult<bool>> hasAnyProfileProvider{
    [](tk::state::Ref& ref) { return ref.watch(profileRepositoryProvider)->watchHasAnyProfile(); },
    {.name = "hasAnyProfileProvider"}};

enum class OperationStatus { idle, loading, done, failed };

struct OperationState {
  OperationStatus status = OperationStatus::idle;
  ProfileFailurePtr failure{};  // what the operation failed with, when failed
  bool operator==(const OperationState&) const = default;
  bool loading() const { return status == OperationStatus::loading; }
};

class AddProfileNotifier final : public core::logger::AppLogger {
 public:
  struct Deps {
    ProfileRepository* repository = nullptr;
    // The first value of the active profile.
    std::function<tk::Future<ProfileResult<std::optional<ProfileEntity>>>()> activeProfile;
    std::function<bool()> markNewProfileActive;
    // Presents a failure ("Failed to Add Profile") through the error dialog.
    std::function<void(const ProfileFailurePtr&)> showFailure;
    // A uniform draw from 0 to 8.
    std::function<int()> randomDigit;
  };
  explicit AddProfileNotifier(Deps deps) : deps_(std::move(deps)) {}
  ~AddProfileNotifier() { dispose(); }

  // Completes when the add has ended; the outcome is in `state`.
  tk::Future<void> add(std::string input);
  // Cancels a running link download; its outcome is discarded.
  void dispose();
  const OperationState& state() const { return state_; }

 private:
  tk::Future<void> run(std::string input);
  // Adds pasted content under a free name (WARP replaced once the new one stands).
  tk::Future<ProfileResult<tk::Unit>> addContent(std::string input, bool markActive);
  void finish(OperationState next);

  Deps deps_;
  OperationState state_;
  std::optional<tk::CancelToken> cancel_;
  tk::TaskScope scope_;
};

class UpdateProfileNotifier final : public core::logger::AppLogger {
 public:
  struct Deps {
    ProfileRepository* repository = nullptr;
    std::function<tk::Future<void>()> lightImpact{};            // haptic feedback; may be empty
    std::function<void(const ProfileFailurePtr&)> showFailure;  // "Failed to Update Profile"
    // Tells the user the profile of that name was updated; may be empty.
    std::function<void(const std::string& name)> showSuccess{};
  };
  explicit UpdateProfileNotifier(Deps deps) : deps_(std::move(deps)) {}
  ~UpdateProfileNotifier() { scope_.close(); }

  tk::Future<void> updateProfile(RemoteProfileEntity profile);
  const OperationState& state() const { return state_; }
  // Each state the update takes (loading when it starts, done or failed when it ends).
  tk::Stream<OperationState> changes() const { return changes_.stream(); }

 private:
  tk::Future<void> run(RemoteProfileEntity profile);
  void setState(OperationState next);

  Deps deps_;
  OperationState state_;
  mutable tk::StreamController<OperationState> changes_;
  tk::TaskScope scope_;
};

// One `UpdateProfileNotifier` per profile id: `acquire` finds the live holder of the id or makes
// one; a holder is released `keepAlive` after its last handle went, unless one is taken again.
class UpdateProfileFamily {
 public:
  UpdateProfileFamily(UpdateProfileNotifier::Deps deps, tk::Clock& clock,
                      tk::Duration keepAlive = std::chrono::seconds(60))
      : deps_(std::move(deps)), clock_(clock), keepAlive_(keepAlive) {}

  std::shared_ptr<UpdateProfileNotifier> acquire(const std::string& id);
  bool contains(const std::string& id) const { return holders_.contains(id); }
  // Whether the update of the profile `id` runs; asking makes no holder.
  bool updating(const std::string& id) const {
    auto it = holders_.find(id);
    return it != holders_.end() && it->second.notifier->state().loading();
  }
  // The id of each profile whose update starts or ends, so what shows it can be drawn again.
  tk::Stream<std::string> changes() const { return changed_.stream(); }

 private:
  struct Holder {
    std::shared_ptr<UpdateProfileNotifier> notifier;
    std::weak_ptr<UpdateProfileNotifier> handle;  // the users' share
    tk::Timer release;
    tk::Subscription watch;  // the notifier's changes, told on as the id's
  };
  UpdateProfileNotifier::Deps deps_;
  tk::Clock& clock_;
  tk::Duration keepAlive_;
  std::map<std::string, Holder> holders_;
  mutable tk::StreamController<std::string> changed_;
  tk::TaskScope scope_;

 public:
  ~UpdateProfileFamily() { scope_.close(); }
};

}  // namespace app::features::profile
