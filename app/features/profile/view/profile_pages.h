// The profile screens as routed pages: the add-profile sheet, the profiles sheet and the details
// page of "profiles/new" and "profiles/:id". `ProfilePagesServices` is what they need from the rest
// of the app: the account session (its signed-in state chooses the sheets' texts and buttons, and
// its logout is the sheet's), the holders of the add and update operations, the WARP flow's consent
// dialog and generations, the interval dialog, and the remaining-traffic bar of a card. Main thread
// only; everything pointed to outlives the pages.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/features/profile/view/add_warp_profile.h"
#include "app/features/profile/view/profile_details_page.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/profile/notifier/profiles_update_notifier.h"
#include "app/features/profile/data/profile_account.h"
#include "toolkit/async/future.h"
#include "toolkit/state/container.h"

namespace app::features::profile {

struct ProfilePagesServices {
  tk::state::Container* container = nullptr;  // with `profileRepositoryProvider` loaded
  // The account session: signed in means a user is present; none counts as signed out.
  ProfileAccount* account = nullptr;
  // `add` and cancellation of the add-profile holder.
  std::function<tk::Future<void>(std::string)> addProfile;
  std::function<void()> cancelAdd;
  // `updateProfile` of the profile's update holder (not awaited), and whether it is loading.
  std::function<void(RemoteProfileEntity)> updateProfile;
  std::function<bool(const std::string& id)> updating;
  // Calls `changed` with a profile's id each time its update starts or ends, while the
  // subscription lives.
  std::function<tk::Subscription(std::function<void(const std::string& id)> changed)> watchUpdates;
  // The background updates of the subscriptions: the sheet's "Update Subscriptions" triggers them
  // and their failures become toasts.
  ForegroundProfilesUpdateNotifier* backgroundUpdates = nullptr;
  // The WARP path (store, consent dialog, generations, `warpProfileUrl`); `addProfile` and
  // `closeSheet` are filled in by the sheet.
  add::AddWarpProfileDeps warp;
  // The automatic update interval's dialog of the details page; empty: the settings input dialog.
  details::IntervalInput intervalInput;
  // The remaining-traffic bar of a card, given the used ratio (a managed widget); a plain level
  // bar when empty. The traffic statistics' own indicator plugs in here.
  std::function<Gtk::Widget*(double ratio)> remainingTrafficIndicator;
};

// Navigation of a routed page: close it, go to a location on top of it.
struct PageNavigation {
  std::function<void()> close;
  std::function<void(std::string location)> push;
};

std::unique_ptr<Gtk::Widget> buildAddProfileSheet(const core::localization::Translations& t,
                                                  std::optional<std::string> link,
                                                  const ProfilePagesServices& services,
                                                  PageNavigation navigation);
std::unique_ptr<Gtk::Widget> buildProfilesOverviewSheet(const core::localization::Translations& t,
                                                        const ProfilePagesServices& services,
                                                        PageNavigation navigation);
std::unique_ptr<Gtk::Widget> buildProfileDetailsPage(const core::localization::Translations& t,
                                                     std::string id,
                                                     const ProfilePagesServices& services,
                                                     PageNavigation navigation);

}  // namespace app::features::profile
