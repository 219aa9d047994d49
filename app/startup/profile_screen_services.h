// What the profile screens need from the running app, made once the profile repository is loaded:
// the add-profile holder (cancelling it makes a fresh one), the per-profile update holders, the
// background updates of the subscriptions (they run while the intro is done and the account is
// signed in), and the WARP flow over the WARP options' notifier, their consent dialog and the
// `warp_profile_url` endpoint. `pages()` hands them to the screens. Everything passed in outlives
// these services. Main loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <random>

#include "app/core/localization/locale_preferences.h"
#include "app/core/preferences/general_preferences.h"
#include "app/features/auth/notifier/client_auth_notifier.h"
#include "app/features/profile/notifier/profile_notifiers.h"
#include "app/features/profile/notifier/profiles_update_notifier.h"
#include "app/features/profile/view/profile_pages.h"
#include "app/utils/uri_utils.h"

namespace app::startup {

class ProfileScreenServices {
 public:
  struct Deps {
    tk::state::Container* container = nullptr;  // with `profileRepositoryProvider` loaded
    core::preferences::Store* store = nullptr;
    core::preferences::GeneralPreferences* general = nullptr;
    core::localization::LocalePreferences* locale = nullptr;
    features::auth::ClientAuthNotifier* account = nullptr;
    // The window the dialogs belong to; may answer none.
    std::function<Gtk::Window*()> window;
  };
  explicit ProfileScreenServices(Deps deps);
  ~ProfileScreenServices();

  features::profile::ProfilePagesServices pages();
  // The account the pages were given, or none.
  features::auth::ClientAuthNotifier* account() const { return deps_.account; }
  features::profile::ForegroundProfilesUpdateNotifier& backgroundUpdates() { return *background_; }

 private:
  std::unique_ptr<features::profile::AddProfileNotifier> makeAddHolder();
  void showFailure(const core::model::Failure& failure, const std::string& action) const;

  Deps deps_;
  core::localization::CurrentTranslations translations_;
  features::profile::ProfileRepository* repository_;
  std::unique_ptr<features::profile::AddProfileNotifier> add_;
  std::unique_ptr<features::profile::UpdateProfileFamily> updates_;
  std::unique_ptr<features::profile::ForegroundProfilesUpdateNotifier> background_;
  std::mt19937 random_{std::random_device{}()};
  utils::GioUrlLauncher launcher_;
  utils::UriUtils uris_;
  tk::Subscription accountChanges_;
  int introListener_ = -1;
};

}  // namespace app::startup
