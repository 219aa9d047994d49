// The profile screens as routed pages: the add-profile sheet, the profiles sheet and the details
// page of "profiles/new" and "profiles/:id". `ProfilePagesServices` is what they need from the rest
// of the app; parts that other features own (the account's signed-in state and logout, the WARP
// consent dialog and generations, the remaining-traffic bar) come in through it as small stand-ins
// that the owning features replace. Main thread only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/features/profile/add/add_warp_profile.h"
#include "app/features/profile/model/profile_entity.h"
#include "toolkit/async/future.h"
#include "toolkit/state/container.h"

namespace app::features::profile {

struct ProfilePagesServices {
  tk::state::Container* container = nullptr;  // with `profileRepositoryProvider` loaded
  // The account (signed in means a user is present) and its user-triggered logout.
  std::function<bool()> signedIn;
  std::function<void()> logout;
  // `add` and cancellation of the add-profile holder.
  std::function<tk::Future<void>(std::string)> addProfile;
  std::function<void()> cancelAdd;
  // `updateProfile` of the profile's update holder (not awaited), and whether it is loading.
  std::function<void(RemoteProfileEntity)> updateProfile;
  std::function<bool(const std::string& id)> updating;
  // `trigger` of the foreground update of every subscription.
  std::function<tk::Future<void>()> updateSubscriptions;
  // The WARP path (store, consent dialog, generations, `warpProfileUrl`); `addProfile` and
  // `closeSheet` are filled in by the sheet.
  add::AddWarpProfileDeps warp;
  // The remaining-traffic bar of a card, given the used ratio; a plain level bar when empty.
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
