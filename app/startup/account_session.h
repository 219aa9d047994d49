// The service account's session of the running app: the client-API service over the endpoint
// settings, the device identity, the subscription profile sync over the profile store and the
// `ClientAuthNotifier` that holds the session. Made once the profile store is loaded; it lives as
// long as the start-up services. Main loop thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/features/auth/notifier/client_auth_notifier.h"
#include "app/features/auth/notifier/client_profile_sync.h"

namespace app::startup {

// The account's subscription profile is named after the host of the service's web address.
std::string clientProfileName(const std::string& webHost);

class AccountSession {
 public:
  struct Deps {
    features::profile::ProfileRepository* repository = nullptr;
    features::profile::ProfileDataSource* rows = nullptr;
    std::filesystem::path workingDir;
    core::preferences::Store* store = nullptr;
    // The session's messages are in the language of the start.
    core::localization::AppLocale locale = core::localization::AppLocale::en;
    std::string appVersion;
  };
  explicit AccountSession(Deps deps);

  features::auth::ClientAuthNotifier& notifier() { return *notifier_; }

 private:
  std::unique_ptr<core::localization::Translations> translations_;
  std::unique_ptr<features::auth::ClientProfileSync> sync_;
  std::unique_ptr<features::auth::ClientAuthNotifier> notifier_;
};

}  // namespace app::startup
