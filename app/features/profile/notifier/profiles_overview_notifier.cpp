/*
 * Changes the sort of the profile list and carries out the card operations through the repository.
 * Each operation fetches what it needs before its first wait and returns the repository's failure
 * as a value. The scope's lifetime guards the logging afterwards, so the caller gets the result
 * even if the notifier is gone.
 */
#include "app/features/profile/notifier/profiles_overview_notifier.h"

namespace app::features::profile::overview {
// Replaces the key and keeps the direction; `toggleMode` does the reverse.
void ProfilesOverviewSortNotifier::changeSort(ProfilesSort by) { setState({by, state().mode}); }

void ProfilesOverviewSortNotifier::toggleMode() {
  const SortMode flipped =
      state().mode == SortMode::ascending ? SortMode::descending : SortMode::ascending;
  setState({state().by, flipped});
}

tk::Future<ProfileResult<tk::Unit>> ProfilesOverviewNotifier::selectActiveProfile(std::string id) {
  loggy().debug("changing active profile to: [" + id + "]");
  auto repository = ref().read(profileRepositoryProvider);
  auto alive = scope_.lifetime();
  auto r = co_await repository->setAsActive(id);
  // Only the logging needs the notifier, so disposal skips the message but not the result.
  if (!r && !alive.expired()) {
    loggy().warning("failed to set [" + id + "] as active profile: " + r.error()->toString());
  }
  co_return r;
}

tk::Future<ProfileResult<tk::Unit>> ProfilesOverviewNotifier::deleteProfile(ProfileEntity profile) {
  loggy().debug("deleting profile: " + profile.name());
  auto repository = ref().read(profileRepositoryProvider);
  auto alive = scope_.lifetime();
  auto r = co_await repository->deleteById(profile.id());
  if (!r) {
    if (!alive.expired()) loggy().warning("failed to delete profile: " + r.error()->toString());
    co_return r;
  }
  if (!alive.expired()) {
    loggy().info(std::string("successfully deleted profile, was active? [") +
                 (profile.active() ? "true" : "false") + "]");
  }
  co_return r;
}

tk::Future<ProfileResult<tk::Unit>> ProfilesOverviewNotifier::exportConfigToClipboard(
    ProfileEntity profile) {
  auto repository = ref().read(profileRepositoryProvider);
  // Read before the wait, because `ref()` belongs to the notifier, which may be gone once the
  // configuration is ready.
  ClipboardWriter clipboard = ref().read(profileClipboardProvider);
  auto alive = scope_.lifetime();
  auto generated = co_await repository->generateConfig(profile.id());
  if (!generated) {
    if (!alive.expired())
      loggy().warning("error generating config: " + generated.error()->toString());
    co_return std::unexpected(generated.error());
  }
  // Reached only with a generated configuration, so a failed export leaves the clipboard as it
  // was.
  co_await clipboard(*generated);
  co_return tk::Unit{};
}

}  // namespace app::features::profile::overview
