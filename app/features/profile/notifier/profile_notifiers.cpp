#include "app/features/profile/notifier/profile_notifiers.h"

#include "app/features/profile/data/profile_parser.h"
#include "app/utils/link_parser.h"

namespace app::features::profile {
namespace {

std::exception_ptr raised(const ProfileFailurePtr& f) {
  return std::make_exception_ptr(core::model::FailureError(f));
}

}  // namespace

tk::Future<void> AddProfileNotifier::add(std::string input) {
  if (state_.status == OperationStatus::loading) return tk::makeReadyFuture();
  state_ = {OperationStatus::loading, nullptr};
  return run(std::move(input));
}

void AddProfileNotifier::finish(OperationState next) {
  state_ = std::move(next);
  if (state_.status == OperationStatus::failed && deps_.showFailure)
    deps_.showFailure(state_.error);
}

void AddProfileNotifier::dispose() {
  if (!scope_.isOpen()) return;
  loggy().debug("disposing");
  scope_.close();
  if (cancel_) cancel_->cancel();
}

tk::Future<void> AddProfileNotifier::run(std::string input) {
  auto alive = scope_.lifetime();
  std::exception_ptr error;
  bool markActive = true;
  try {
    auto active = co_await deps_.activeProfile();
    if (alive.expired()) co_return;  // disposed meanwhile
    markActive = !active || deps_.markNewProfileActive();
    ProfileResult<tk::Unit> result = tk::Unit{};
    auto link = utils::LinkParser::parse(input);
    if (link && *link) {
      loggy().debug("adding profile, url: [" + maskUrl((*link)->url) + "]");
      cancel_ = tk::CancelToken();
      result = co_await deps_.repository->addByUrl((*link)->url, markActive, *cancel_);
      if (alive.expired()) co_return;  // disposed meanwhile
    } else {
      auto content = utils::LinkParser::protocol(input, profileNameFromContent);
      if (!content) throw std::runtime_error(content.error());
      loggy().debug("adding profile, content");
      std::string name = content->name;
      auto existing = co_await deps_.repository->getByName(name);
      if (alive.expired()) co_return;  // disposed meanwhile
      std::optional<std::string> replaced;
      if (name == kWarpProfileName && existing) {
        // Added again: the new one keeps the plain name and replaces the old one once it stands.
        replaced = existing->id();
      } else {
        while (existing) {
          name += std::to_string(deps_.randomDigit());
          existing = co_await deps_.repository->getByName(name);
          if (alive.expired()) co_return;  // disposed meanwhile
        }
      }
      result = co_await deps_.repository->addByContent(content->content, markActive, name);
      if (alive.expired()) co_return;  // disposed meanwhile
      if (result && replaced) {
        auto removed = co_await deps_.repository->deleteById(*replaced);
        if (alive.expired()) co_return;  // disposed meanwhile
        if (!removed) loggy().warning("could not remove the replaced profile [" + *replaced + "]");
      }
    }
    if (!result) {
      loggy().warning("failed to add profile", raised(result.error()));
      core::model::FailureError failure(result.error());
      throw failure;
    }
    loggy().info(std::string("successfully added profile, mark as active? [") +
                 (markActive ? "true" : "false") + "]");
  } catch (...) {
    error = std::current_exception();
  }
  if (alive.expired()) co_return;  // disposed: the outcome is not shown
  finish(error ? OperationState{OperationStatus::failed, error}
               : OperationState{OperationStatus::done, nullptr});
}

tk::Future<void> UpdateProfileNotifier::updateProfile(RemoteProfileEntity profile) {
  if (state_.status == OperationStatus::loading) return tk::makeReadyFuture();
  state_ = {OperationStatus::loading, nullptr};
  return run(std::move(profile));
}

tk::Future<void> UpdateProfileNotifier::run(RemoteProfileEntity profile) {
  auto alive = scope_.lifetime();
  std::exception_ptr error;
  try {
    if (deps_.lightImpact) co_await deps_.lightImpact();
    if (alive.expired()) co_return;  // disposed meanwhile
    auto result = co_await deps_.repository->updateSubscription(profile);
    if (alive.expired()) co_return;  // disposed meanwhile
    if (!result) {
      loggy().warning("failed to update profile", raised(result.error()));
      core::model::FailureError failure(result.error());
      throw failure;
    }
    loggy().info(std::string("successfully updated profile, was active? [") +
                 (profile.active ? "true" : "false") + "]");
  } catch (...) {
    error = std::current_exception();
  }
  if (alive.expired()) co_return;
  state_ = error ? OperationState{OperationStatus::failed, error}
                 : OperationState{OperationStatus::done, nullptr};
  if (error && deps_.showFailure) deps_.showFailure(error);
}

std::shared_ptr<UpdateProfileNotifier> UpdateProfileFamily::acquire(const std::string& id) {
  auto& holder = holders_[id];
  if (auto live = holder.handle.lock()) return live;
  holder.release.cancel();
  if (!holder.notifier) holder.notifier = std::make_shared<UpdateProfileNotifier>(deps_);
  auto alive = scope_.lifetime();
  // The users' handle shares the notifier; when the last one goes, the release timer starts.
  std::shared_ptr<UpdateProfileNotifier> handle(
      holder.notifier.get(), [this, alive, id, keep = holder.notifier](UpdateProfileNotifier*) {
        if (alive.expired()) return;
        auto it = holders_.find(id);
        if (it == holders_.end()) return;
        it->second.release.start(clock_, keepAlive_, [this, alive, id] {
          if (!alive.expired()) holders_.erase(id);
        });
      });
  holder.handle = handle;
  return handle;
}

}  // namespace app::features::profile
