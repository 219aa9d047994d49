// The state holders between the profile repository and the screens:
//  - `activeProfileProvider` and `hasAnyProfileProvider`: the active profile (or none) and whether
//    any profile exists, following the repository's watched queries; a failure of the repository
//    becomes the error of the state.
//  - `AddProfileNotifier`: adds one profile from a link or pasted content (a second add while one
//    runs is dropped); disposing it cancels a running link download and discards its outcome.
//  - `UpdateProfileNotifier`: re-downloads one remote profile on the user's request, one holder
//    per profile id in `UpdateProfileFamily`, each released 60 s after its last user lets go.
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

// A stream of results as a stream of values whose failures are error events; `wrap` turns a
// failure into the raised object.
template <class T>
tk::Stream<T> raisingFailures(tk::Stream<ProfileResult<T>> in,
                              std::function<std::exception_ptr(const ProfileFailurePtr&)> wrap) {
  return tk::Stream<T>::create([in, wrap](tk::Emitter<T> out) -> std::function<void()> {
    auto sub = std::make_shared<tk::Subscription>(in.listen(tk::Observer<ProfileResult<T>>{
        [out, wrap](const ProfileResult<T>& r) {
          if (r) {
            out.add(*r);
          } else {
            out.addError(wrap(r.error()));
          }
        },
        [out](std::exception_ptr e) { out.addError(e); }, [out] { out.close(); }}));
    return [sub] { sub->cancel(); };
  });
}

inline const tk::state::StreamProvider<std::optional<ProfileEntity>> activeProfileProvider{
    [](tk::state::Ref& ref) {
      core::logger::Logger::named("ActiveProfile").debug("watching active profile");
      auto repository = ref.watch(profileRepositoryProvider);
      return raisingFailures<std::optional<ProfileEntity>>(
          repository->watchActiveProfile(), [](const ProfileFailurePtr& f) {
            return std::make_exception_ptr(core::model::FailureError(f));
          });
    },
    {.name = "activeProfileProvider"}};

inline const tk::state::StreamProvider<bool> hasAnyProfileProvider{
    [](tk::state::Ref& ref) {
      auto repository = ref.watch(profileRepositoryProvider);
      return raisingFailures<bool>(
          repository->watchHasAnyProfile(), [](const ProfileFailurePtr& f) {
            // A plain error whose message is the failure.
            return std::make_exception_ptr(std::runtime_error(f->toString()));
          });
    },
    {.name = "hasAnyProfileProvider"}};

enum class OperationStatus { idle, loading, done, failed };

struct OperationState {
  OperationStatus status = OperationStatus::idle;
  std::exception_ptr error{};  // the raised failure or error, when failed
  bool operator==(const OperationState&) const = default;
  bool loading() const { return status == OperationStatus::loading; }
};

class AddProfileNotifier final : public core::logger::AppLogger {
 public:
  struct Deps {
    ProfileRepository* repository = nullptr;
    // The first value of the active profile.
    std::function<tk::Future<std::optional<ProfileEntity>>()> activeProfile;
    std::function<bool()> markNewProfileActive;
    // Presents a failure ("Failed to Add Profile") through the error dialog.
    std::function<void(std::exception_ptr)> showFailure;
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
    std::function<tk::Future<void>()> lightImpact{};      // haptic feedback; may be empty
    std::function<void(std::exception_ptr)> showFailure;  // "Failed to Update Profile"
  };
  explicit UpdateProfileNotifier(Deps deps) : deps_(std::move(deps)) {}
  ~UpdateProfileNotifier() { scope_.close(); }

  tk::Future<void> updateProfile(RemoteProfileEntity profile);
  const OperationState& state() const { return state_; }

 private:
  tk::Future<void> run(RemoteProfileEntity profile);

  Deps deps_;
  OperationState state_;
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

 private:
  struct Holder {
    std::shared_ptr<UpdateProfileNotifier> notifier;
    std::weak_ptr<UpdateProfileNotifier> handle;  // the users' share
    tk::Timer release;
  };
  UpdateProfileNotifier::Deps deps_;
  tk::Clock& clock_;
  tk::Duration keepAlive_;
  std::map<std::string, Holder> holders_;
  tk::TaskScope scope_;

 public:
  ~UpdateProfileFamily() { scope_.close(); }
};

}  // namespace app::features::profile
