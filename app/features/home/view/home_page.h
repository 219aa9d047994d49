// The home page: the app bar titled "Vexlane", the account's session notice, and a body chosen
// by the active profile: the connection button with the status panels (the profile's actions
// and subscription summary beside the live traffic), a body asking to choose a profile, or one
// asking to sign in. What other features own (the account, the active-proxy and IP views, the
// experimental notice, navigation) comes in through `HomePageServices`; an empty slot draws
// nothing. Main loop thread only; the container must outlive the page.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "app/core/navigation/page_context.h"
#include "app/core/theme/app_theme.h"
#include "app/features/home/view/connection_button.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::home {

struct HomePageServices {
  tk::state::Container* container = nullptr;  // with the profile and connection providers
  // The account: whether a user is signed in, the user's logout, the session notice card.
  std::function<bool()> signedIn;
  // Calls `changed` after every change of the account's state while the subscription lives.
  std::function<tk::Subscription(std::function<void()> changed)> watchAccount;
  std::function<void()> logout;
  std::function<Gtk::Widget*()> sessionNotice;
  // The active server's delay indicator (between the button and the panels, shown while not
  // connected) and the stats overview's server card (active server and exit IP).
  std::function<Gtk::Widget*()> delayIndicator;
  std::function<Gtk::Widget*()> serverCard;
  // The profile's update holder: start an update (not awaited), whether one is running, and word
  // (the profile's id) each time one starts or ends, while the subscription lives.
  std::function<void(profile::RemoteProfileEntity)> updateProfile;
  std::function<bool(const std::string& id)> updating;
  std::function<tk::Subscription(std::function<void(const std::string& id)> changed)> watchUpdates;
  // Opens a link of a text in the desktop's handler.
  std::function<void(const std::string& uri)> openUri;
  // The experimental-feature check of a connect.
  std::function<bool()> hasExperimentalFeatures;
  std::function<tk::Future<bool>(Gtk::Widget& from)> showExperimentalNotice;
  std::function<core::theme::ThemeData()> theme;
  core::assets::AssetBundle* assets = nullptr;  // none: the program's bundle
};

// The route "/" of the shell.
std::unique_ptr<Gtk::Widget> buildHomePage(const core::navigation::PageContext& context,
                                           const core::localization::Translations& t,
                                           const HomePageServices& services);

}  // namespace app::features::home
