/*
 * Runs profile adds and updates as coroutines over the repository and hands out one shared update
 * holder per profile id. Both operations set their state to loading before their first wait, which
 * is how an overlapping request is noticed. After each `co_await` the code checks the scope's
 * lifetime before it touches a member, since the object may be gone by then. An add settles
 * whether the new profile becomes active, then takes the link or the pasted-content path and ends
 * in `finish`. An update publishes its states on a stream, which the family passes on as the
 * profile's id.
 */
#include "app/features/profile/notifier/profile_notifiers.h"

#include "app/features/profile/data/profile_parser.h"
#include "app/utils/link_parser.h"

namespace app::features::profile {

std::optional<ProfileEntity> activeProfileOf(const ActiveProfileState& state) {
  const auto* result = state.valueOrNull();
  // Null means no value has arrived yet; a value that holds an error is a repository failure. Both
  // count as no active profile.
  if (result == nullptr || !result->has_value()) return std::nullopt;
  return **result;
}

tk::Future<void> AddProfileNotifier::add(std::string input) {
  // The dropped call gets a future that is already complete, so its caller learns nothing about
  // the add still running.
  if (state_.status == OperationStatus::loading) return tk::makeReadyFuture();
  // Set before `run` reaches its first wait, so a second `add` sees it; this also clears the
  // failure of an earlier add.
  state_ = {OperationStatus::loading, nullptr};
  return run(std::move(input));
}

// Stores the state before calling `showFailure`, so a callback that reads `state()` already sees
// the failure.
void AddProfileNotifier::finish(OperationState next) {
  state_ = std::move(next);
  if (state_.status == OperationStatus::failed && deps_.showFailure) {
    deps_.showFailure(state_.failure);
  }
}

void AddProfileNotifier::dispose() {
  // The destructor calls this again after an explicit dispose, so the second call has to do
  // nothing.
  if (!scope_.isOpen()) return;
  loggy().debug("disposing");
  // Closed before the cancel, so a download that resumes because of it already finds its lifetime
  // expired.
  scope_.close();
  if (cancel_) cancel_->cancel();
}

tk::Future<void> AddProfileNotifier::run(std::string input) {
  auto alive = scope_.lifetime();
  auto active = co_await deps_.activeProfile();
  if (alive.expired()) co_return;  // disposed meanwhile
  if (!active) {
    finish({OperationStatus::failed, active.error()});
    co_return;
  }
  // Without an active profile the new one is made active whatever the preference says; otherwise
  // the preference decides, and it is asked only then.
  const bool markActive = !*active || deps_.markNewProfileActive();
  ProfileResult<tk::Unit> result = tk::Unit{};
  auto link = utils::LinkParser::parse(input);
  if (link && *link) {
    loggy().debug("adding profile, url: [" + maskUrl((*link)->url) + "]");
    // A fresh token for each download, kept as a member so that `dispose` can reach it while the
    // download is awaited.
    cancel_ = tk::CancelToken();
    result = co_await deps_.repository->addByUrl((*link)->url, markActive, *cancel_);
  } else {
    result = co_await addContent(std::move(input), markActive);
  }
  // `addContent` answers success when it stops because of disposal, so this check must come before
  // the result is read.
  if (alive.expired()) co_return;  // disposed: the outcome is not shown
  if (!result) {
    loggy().warning("failed to add profile", result.error());
    finish({OperationStatus::failed, result.error()});
    co_return;
  }
  loggy().info(std::string("successfully added profile, mark as active? [") +
               (markActive ? "true" : "false") + "]");
  finish({OperationStatus::done, nullptr});
}

tk::Future<ProfileResult<tk::Unit>> AddProfileNotifier::addContent(std::string input,
                                                                   bool markActive) {
  auto alive = scope_.lifetime();
  auto content = utils::LinkParser::protocol(input, profileNameFromContent);
  if (!content) co_return std::unexpected(unexpectedFailure(content.error()));
  loggy().debug("adding profile, content");
  std::string name = content->name;
  auto existing = co_await deps_.repository->getByName(name);
  // Disposed meanwhile: nobody reads the outcome, and nothing more is added.
  if (alive.expired()) co_return tk::Unit{};
  // A failed lookup ends the add; it must not be taken for a free name.
  if (!existing) co_return std::unexpected(existing.error());
  std::optional<std::string> replaced;
  if (name == kWarpProfileName && *existing) {
    // Added again: the new one keeps the plain name and replaces the old one once it stands.
    replaced = (*existing)->id();
  } else {
    // Digits pile up until a name is free: with "My Sub" and "My Sub3" taken, the draws 3 and 5
    // give "My Sub3" and then "My Sub35".
    while (*existing) {
      name += std::to_string(deps_.randomDigit());
      existing = co_await deps_.repository->getByName(name);
      if (alive.expired()) co_return tk::Unit{};
      if (!existing) co_return std::unexpected(existing.error());
    }
  }
  auto added = co_await deps_.repository->addByContent(content->content, markActive, name);
  // A failed add returns here, before the delete, so the old WARP profile stays.
  if (alive.expired() || !added || !replaced) co_return added;
  auto removed = co_await deps_.repository->deleteById(*replaced);
  if (alive.expired()) co_return added;
  // The new profile stands by now, so a failed removal is only logged and the add still counts as
  // a success.
  if (!removed) loggy().warning("could not remove the replaced profile [" + *replaced + "]");
  co_return added;
}

tk::Future<void> UpdateProfileNotifier::updateProfile(RemoteProfileEntity profile) {
  if (state_.status == OperationStatus::loading) {
    // The click is answered: the running update goes on and ends as it will.
    if (deps_.showFailure) deps_.showFailure(updateRunningFailure());
    return tk::makeReadyFuture();
  }
  setState({OperationStatus::loading, nullptr});
  return run(std::move(profile));
}

// The state is stored before it is announced, so a listener that asks `state()` finds the new one.
void UpdateProfileNotifier::setState(OperationState next) {
  state_ = std::move(next);
  changes_.add(state_);
}

tk::Future<void> UpdateProfileNotifier::run(RemoteProfileEntity profile) {
  auto alive = scope_.lifetime();
  // The update waits for the haptic feedback to complete; an empty callback skips that step.
  if (deps_.lightImpact) co_await deps_.lightImpact();
  if (alive.expired()) co_return;  // disposed meanwhile
  auto result = co_await deps_.repository->updateSubscription(profile);
  if (alive.expired()) co_return;  // disposed meanwhile
  if (!result) {
    loggy().warning("failed to update profile", result.error());
    setState({OperationStatus::failed, result.error()});
    if (deps_.showFailure) deps_.showFailure(result.error());
    co_return;
  }
  loggy().info(std::string("successfully updated profile, was active? [") +
               (profile.active ? "true" : "false") + "]");
  setState({OperationStatus::done, nullptr});
  if (deps_.showSuccess) deps_.showSuccess(profile.name);
}

// Returns the handle in use if there is one. Otherwise it makes a new handle around the id's
// notifier, which is kept through the release delay, so its state survives a short absence of
// users.
std::shared_ptr<UpdateProfileNotifier> UpdateProfileFamily::acquire(const std::string& id) {
  auto& holder = holders_[id];
  if (auto live = holder.handle.lock()) return live;
  // Without this a timer started by the previous last user would erase the holder while the new
  // handle is in use.
  holder.release.cancel();
  auto alive = scope_.lifetime();
  if (!holder.notifier) {
    holder.notifier = std::make_shared<UpdateProfileNotifier>(deps_);
    // Subscribed once, together with the notifier, so a renewed handle does not announce each
    // change twice. The lifetime check is needed because a handle can keep the notifier alive
    // after the family is gone.
    holder.watch = holder.notifier->changes().listen([this, alive, id](const OperationState&) {
      if (!alive.expired()) changed_.add(id);
    });
  }
  // The users' handle shares the notifier; when the last one goes, the release timer starts.
  std::shared_ptr<UpdateProfileNotifier> handle(
      holder.notifier.get(), [this, alive, id, keep = holder.notifier](UpdateProfileNotifier*) {
        // This deleter frees nothing itself: `keep` shares ownership of the notifier. It may run
        // after the family is destroyed, hence the check before any member is used.
        if (alive.expired()) return;
        // Looked up again by id, since the entry may have been erased since the handle was made.
        auto it = holders_.find(id);
        if (it == holders_.end()) return;
        it->second.release.start(clock_, keepAlive_, [this, alive, id] {
          if (!alive.expired()) holders_.erase(id);
        });
      });
  // Held weakly, because a strong reference in the map would keep the last user's departure from
  // ever being noticed.
  holder.handle = handle;
  return handle;
}

}  // namespace app::features::profile
