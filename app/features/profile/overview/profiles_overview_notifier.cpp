#include "app/features/profile/overview/profiles_overview_notifier.h"

namespace app::features::profile::overview {
namespace {

using List = std::vector<ProfileEntity>;

std::exception_ptr raised(const ProfileFailurePtr& f) {
  return std::make_exception_ptr(core::model::FailureError(f));
}

}  // namespace

void ProfilesOverviewSortNotifier::changeSort(ProfilesSort by) { setState({by, state().mode}); }

void ProfilesOverviewSortNotifier::toggleMode() {
  const SortMode flipped =
      state().mode == SortMode::ascending ? SortMode::descending : SortMode::ascending;
  setState({state().by, flipped});
}

tk::Future<List> ProfilesOverviewNotifier::build() {
  const ProfilesSortChoice sort = ref().watch(profilesOverviewSortNotifierProvider);
  auto repository = ref().read(profileRepositoryProvider);
  tk::Promise<List> first;
  auto alive = alive_;
  // The first result completes the build; later ones replace the state.
  auto sub = std::make_shared<tk::Subscription>(
      repository->watchAll(sort.by, sort.mode)
          .listen(tk::Observer<ProfileResult<List>>{
              [this, first, alive](const ProfileResult<List>& r) {
                if (!*alive) return;
                if (!first.isCompleted()) {
                  if (r) {
                    first.setValue(*r);
                  } else {
                    first.setError(raised(r.error()));
                  }
                  return;
                }
                setState(r ? tk::state::AsyncValue<List>::data(*r)
                           : tk::state::AsyncValue<List>::error(raised(r.error())));
              },
              [this, first, alive](std::exception_ptr e) {
                if (!*alive) return;
                if (!first.isCompleted()) {
                  first.setError(e);
                } else {
                  setState(tk::state::AsyncValue<List>::error(e));
                }
              },
              {}}));
  ref().onDispose([sub] { sub->cancel(); });
  return first.future();
}

tk::Future<void> ProfilesOverviewNotifier::selectActiveProfile(std::string id) {
  loggy().debug("changing active profile to: [" + id + "]");
  auto repository = ref().read(profileRepositoryProvider);
  auto alive = alive_;
  auto r = co_await repository->setAsActive(id);
  if (!r) {
    if (*alive)
      loggy().warning("failed to set [" + id + "] as active profile: " + r.error()->toString());
    std::rethrow_exception(raised(r.error()));
  }
}

tk::Future<void> ProfilesOverviewNotifier::deleteProfile(ProfileEntity profile) {
  loggy().debug("deleting profile: " + profile.name());
  auto repository = ref().read(profileRepositoryProvider);
  auto alive = alive_;
  auto r = co_await repository->deleteById(profile.id());
  if (!r) {
    if (*alive) loggy().warning("failed to delete profile: " + r.error()->toString());
    std::rethrow_exception(raised(r.error()));
  }
  if (*alive) {
    loggy().info(std::string("successfully deleted profile, was active? [") +
                 (profile.active() ? "true" : "false") + "]");
  }
}

tk::Future<void> ProfilesOverviewNotifier::exportConfigToClipboard(ProfileEntity profile) {
  auto repository = ref().read(profileRepositoryProvider);
  ClipboardWriter clipboard = ref().read(profileClipboardProvider);
  auto alive = alive_;
  auto generated = co_await repository->generateConfig(profile.id());
  if (!generated) {
    if (*alive) loggy().warning("error generating config: " + generated.error()->toString());
    std::rethrow_exception(raised(generated.error()));
  }
  co_await clipboard(*generated);
}

}  // namespace app::features::profile::overview
