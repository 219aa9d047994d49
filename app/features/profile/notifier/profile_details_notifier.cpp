/*
 * Loads one profile into an editable state, applies field edits to a copy of it and sends the
 * result to the repository. `build` also keeps the loaded profile and editor text as a baseline;
 * `save` compares against it to choose between adding, downloading again and storing the edits.
 * The save, update and delete operations share one pattern: copy the state, publish it as loading,
 * await the repository, then publish the outcome. The scope's lifetime token tells them, once
 * resumed, whether the notifier still exists to publish to.
 */
#include "app/features/profile/notifier/profile_details_notifier.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/features/profile/data/profile_outbounds.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "app/utils/validators.h"
#include "base/nesting_limit.h"

namespace app::features::profile::details {
namespace {

using tk::Unit;
using DetailsValue = tk::state::AsyncValue<ProfileDetailsResult>;

bool isBlank(const std::string& s) {
  // The unsigned type matters: `std::isspace` is undefined for negative values, which bytes of
  // UTF-8 text would be where `char` is signed. An empty string counts as blank.
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

OperationState outcomeOf(const ProfileResult<Unit>& r) {
  return r ? OperationState{OperationStatus::done, nullptr}
           : OperationState{OperationStatus::failed, r.error()};
}

std::string describeStatus(const OperationState& s) {
  switch (s.status) {
    case OperationStatus::idle:
      return "null";
    case OperationStatus::loading:
      return "AsyncLoading<void>()";
    case OperationStatus::done:
      return "AsyncData<void>(value: null)";
    case OperationStatus::failed:
      break;
  }
  // A failed state without a failure object still gets a text, "error".
  return "AsyncError<void>(error: " + (s.failure ? s.failure->toString() : std::string("error")) +
         ")";
}

}  // namespace

std::string ProfileDetailsState::toString() const {
  return "ProfileDetailsState(profile: " + profile.toString() +
         ", isEditing: " + (isEditing ? "true" : "false") +
         ", showErrorMessages: " + (showErrorMessages ? "true" : "false") +
         ", save: " + describeStatus(save) + ", update: " + describeStatus(update) +
         ", delete: " + describeStatus(deletion) + ", configContent: " + configContent + ")";
}

bool isFormValid(const ProfileEntity& profile) {
  if (isBlank(profile.name())) return false;
  // A local profile has no address, so its name alone decides.
  if (const auto* remote = profile.remote()) {
    return !isBlank(remote->url) && utils::isUrl(remote->url);
  }
  return true;
}

std::shared_ptr<ProfileRepository> ProfileDetailsNotifier::repository() {
  return ref().read(profileRepositoryProvider);
}

const ProfileDetailsState* ProfileDetailsNotifier::details() const {
  // Two things can be missing: the value while loading, and the details inside it when the load
  // answered a failure. Both give null. The pointer leads into the current state, so callers copy
  // what they need before they publish another.
  const auto* built = state().valueOrNull();
  return built != nullptr && built->has_value() ? &**built : nullptr;
}

void ProfileDetailsNotifier::setDetails(ProfileDetailsState next) {
  setState(DetailsValue::data(ProfileDetailsResult(std::move(next))));
}

tk::Future<ProfileDetailsResult> ProfileDetailsNotifier::build() {
  if (id_ == kNewProfileId) {
    // `isEditing` stays false here, which is what later makes `save` add the profile instead of
    // patching one.
    RemoteProfileEntity blank{newProfileId(), true, "", "", localNow()};
    co_return ProfileDetailsState{ProfileEntity(std::move(blank))};
  }
  auto alive = scope_.lifetime();
  // Held in the coroutine, so the repository outlives the awaits even if the notifier does not.
  auto repo = repository();
  auto found = co_await repo->getById(id_);
  if (!found) {
    if (!alive.expired()) loggy().warning("failed to load profile: " + found.error()->toString());
    co_return std::unexpected(found.error());
  }
  // The query succeeded but holds no row, which differs from the query failing above.
  if (!*found) {
    if (!alive.expired()) loggy().warning("profile with id: [" + id_ + "] does not exist");
    co_return std::unexpected(notFoundFailure());
  }
  const ProfileEntity profile = **found;
  auto generated = co_await repo->generateConfig(profile.id());
  if (!generated) {
    co_return std::unexpected(
        unexpectedFailure("Failed to generate config: " + generated.error()->toString()));
  }
  std::string text = editorText(*generated);
  // The baseline for `save`; written only while the notifier exists, because the page may have
  // closed during the awaits.
  if (!alive.expired()) {
    loaded_ = profile;
    loadedConfigContent_ = text;
  }
  co_return ProfileDetailsState{profile, true, false, {}, {}, {}, std::move(text)};
}

void ProfileDetailsNotifier::setField(const ProfileFieldEdit& edit) {
  const auto* current = details();
  if (!current) return;
  ProfileDetailsState next = *current;
  if (auto* remote = next.profile.remote()) {
    if (edit.name) remote->name = *edit.name;
    if (edit.url) remote->url = *edit.url;
    if (edit.updateInterval) {
      // The outer optional says whether to edit, the inner one what to store: 6 sets six hours, an
      // inner none drops the options, and an absent outer one leaves them alone.
      if (*edit.updateInterval) {
        remote->options = ProfileOptions{std::chrono::hours(**edit.updateInterval)};
      } else {
        remote->options.reset();
      }
    }
  } else if (auto* local = next.profile.local()) {
    if (edit.name) local->name = *edit.name;
  }
  if (edit.configContent) next.configContent = *edit.configContent;
  setDetails(std::move(next));
}

bool ProfileDetailsNotifier::editorTextChanged(const std::string& text) const {
  // The page reports the editor's document indented while the loaded text is compact: compare
  // documents, and texts only when one of them is not JSON or nests past the shared limit (the
  // core then refuses the text with its own error).
  if (!base::jsonNestingWithin(text) || !base::jsonNestingWithin(loadedConfigContent_)) {
    return text != loadedConfigContent_;
  }
  try {
    // Whitespace does not count, but the order of keys does: `{"a":1,"b":2}` and `{"b":2,"a":1}`
    // differ as ordered documents.
    return nlohmann::ordered_json::parse(text) !=
           nlohmann::ordered_json::parse(loadedConfigContent_);
  } catch (const nlohmann::json::exception&) {
    return text != loadedConfigContent_;
  }
}

tk::Future<ProfileResult<Unit>> ProfileDetailsNotifier::saveExisting(ProfileDetailsState edited) {
  auto alive = scope_.lifetime();
  auto repo = repository();
  const bool outboundsChanged = editorTextChanged(edited.configContent);
  if (outboundsChanged) {
    // Checked by the core before anything is written, so a refused text changes neither the
    // file nor the row.
    auto written = co_await repo->updateOutbounds(edited.profile.id(), edited.configContent);
    if (!written) co_return written;
    // Moves the baseline to what is now stored, so a retry after a failed patch does not write the
    // same outbounds again.
    if (!alive.expired()) loadedConfigContent_ = edited.configContent;
  }
  co_return co_await repo->patchBaseProfile(edited.profile);
}

tk::Future<void> ProfileDetailsNotifier::save() {
  const auto* current = details();
  if (!current || current->save.loading()) co_return;
  const ProfileDetailsState base = *current;
  auto alive = scope_.lifetime();
  auto repo = repository();
  {
    ProfileDetailsState running = base;
    running.save = {OperationStatus::loading, nullptr};
    setDetails(std::move(running));
  }
  // Stays empty when the form is invalid, which leaves the earlier save status in place and just
  // turns on the error messages.
  std::optional<ProfileResult<Unit>> result;
  const ProfileEntity& profile = base.profile;
  if (const auto* remote = profile.remote()) {
    loggy().debug("saving profile, url: [" + maskUrl(remote->url) + "], name: [" + remote->name +
                  "]");
  }
  if (!isFormValid(profile)) {
    loggy().debug("save: invalid arguments");
  } else if (const auto* remote = profile.remote(); remote && !base.isEditing) {
    loggy().debug("adding profile, url: [" + maskUrl(remote->url) + "]");
    result = co_await repo->add(*remote);
  } else if (remote && !(loaded_ && loaded_->remote() && loaded_->remote()->url == remote->url)) {
    // A new address brings a new subscription: what it downloads is kept, the editor's outbounds
    // of the old one are not written over it.
    loggy().debug("updating profile");
    result = co_await repo->updateSubscription(*remote, {}, true);
  } else {
    loggy().debug("editing profile");
    result = co_await saveExisting(base);
  }
  if (alive.expired()) co_return;
  ProfileDetailsState next = base;
  next.showErrorMessages = true;
  if (result) next.save = outcomeOf(*result);
  setDetails(std::move(next));
}

tk::Future<void> ProfileDetailsNotifier::updateProfile() {
  const auto* current = details();
  if (!current || current->update.loading()) co_return;
  if (!current->isEditing) co_return;
  const ProfileDetailsState base = *current;
  const auto* remote = base.profile.remote();
  if (!remote) {
    loggy().warning("local profile can't be updated");
    co_return;
  }
  auto alive = scope_.lifetime();
  auto repo = repository();
  {
    ProfileDetailsState running = base;
    running.update = {OperationStatus::loading, nullptr};
    setDetails(std::move(running));
  }
  auto updated = co_await repo->updateSubscription(*remote);
  // Filled only after a successful update, so the state takes over the figures and other fields
  // the download changed; otherwise the profile shown stays as it was.
  std::optional<ProfileEntity> reread;
  if (updated) {
    auto found = co_await repo->getById(id_);
    if (found && *found) reread = **found;
  }
  if (alive.expired()) co_return;
  ProfileDetailsState next = base;
  next.update = outcomeOf(updated);
  if (reread) next.profile = *reread;
  setDetails(std::move(next));
}

tk::Future<void> ProfileDetailsNotifier::deleteProfile() {
  const auto* current = details();
  // A second press while the deletion runs does nothing.
  if (!current || current->deletion.loading()) co_return;
  const ProfileDetailsState base = *current;
  auto alive = scope_.lifetime();
  auto repo = repository();
  {
    ProfileDetailsState running = base;
    running.deletion = {OperationStatus::loading, nullptr};
    setDetails(std::move(running));
  }
  auto deleted = co_await repo->deleteById(base.profile.id());
  if (alive.expired()) co_return;
  ProfileDetailsState next = base;
  // The profile stays in the state after a successful delete; the status is what tells the page it
  // is gone.
  next.deletion = outcomeOf(deleted);
  setDetails(std::move(next));
}

}  // namespace app::features::profile::details
