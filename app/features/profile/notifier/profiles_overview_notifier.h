// The state behind the profiles sheet:
//  - `ProfilesOverviewSortNotifier`: the chosen sort key and direction, last update descending at
//    first; dropped with the sheet, so every opening starts from that sort again.
//  - `profilesOverviewListProvider`: the profile list in that sort, following the repository's
//    watched query (a failure of the repository is the state's value);
//  - `ProfilesOverviewNotifier`: the operations of the cards: make a profile active, delete one,
//    and put a profile's complete configuration on the clipboard. Each answers the repository's
//    `ProfileFailure` as a value.
// The clipboard is reached through `profileClipboardProvider` (the desktop's by default).
// Main loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/profile/notifier/profile_notifiers.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/notifier.h"
#include "toolkit/state/stream_provider.h"

namespace app::features::profile::overview {

// Puts a text on the clipboard; the future completes once it is there.
using ClipboardWriter = std::function<tk::Future<void>(const std::string&)>;
// The desktop clipboard (GTK's default clipboard of the default display).
ClipboardWriter desktopClipboard();

inline const tk::state::Provider<ClipboardWriter> profileClipboardProvider{
    [](tk::state::Ref&) { return desktopClipboard(); }, {.name = "profileClipboardProvider"}};

class ProfilesOverviewSortNotifier final : public tk::state::Notifier<ProfilesSortChoice>,
                                           public core::logger::AppLogger {
 public:
  ProfilesSortChoice build() override { return {ProfilesSort::lastUpdate, SortMode::descending}; }
  void changeSort(ProfilesSort by);
  void toggleMode();
};

inline const tk::state::NotifierProvider<ProfilesOverviewSortNotifier>
    profilesOverviewSortNotifierProvider{
        {.name = "profilesOverviewSortNotifierProvider", .autoDispose = true}};

// The sorted profile list, or the repository's `ProfileFailure` as the value.
inline const tk::state::StreamProvider<ProfileResult<std::vector<ProfileEntity>>>
    profilesOverviewListProvider{
        [](tk::state::Ref& ref) {
          const ProfilesSortChoice sort = ref.watch(profilesOverviewSortNotifierProvider);
          return ref.read(profileRepositoryProvider)->watchAll(sort.by, sort.mode);
        },
        {.name = "profilesOverviewListProvider", .autoDispose = true}};

// The operations of the cards; the list itself is `profilesOverviewListProvider`. It holds no
// state and lives with the container, so an operation never outlives it.
class ProfilesOverviewNotifier final : public tk::state::Notifier<tk::Unit>,
                                       public core::logger::AppLogger {
 public:
  ~ProfilesOverviewNotifier() override { scope_.close(); }

  tk::Unit build() override { return {}; }
  // Each answers the repository's failure as it is; only a clipboard that refuses the text fails
  // the export's future.
  tk::Future<ProfileResult<tk::Unit>> selectActiveProfile(std::string id);
  tk::Future<ProfileResult<tk::Unit>> deleteProfile(ProfileEntity profile);
  tk::Future<ProfileResult<tk::Unit>> exportConfigToClipboard(ProfileEntity profile);

 private:
  tk::TaskScope scope_;
};

inline const tk::state::NotifierProvider<ProfilesOverviewNotifier> profilesOverviewNotifierProvider{
    {.name = "profilesOverviewNotifierProvider"}};

}  // namespace app::features::profile::overview
