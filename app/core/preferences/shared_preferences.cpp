#include "app/core/preferences/shared_preferences.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <string_view>

#include "app/core/logger/logger.h"
#include "app/core/notification/user_messages.h"
#include "app/core/preferences/preferences_entry.h"

namespace app::core::preferences {

bool isSecretPreferenceKey(const std::string& key) {
  // Credentials whose key carries none of the marks below: the WARP license keys and WireGuard
  // configurations (which hold a private key) and the account's session cookie.
  static constexpr std::array<std::string_view, 5> kKeys = {
      "warp-license-key", "warp2s-license-key", "warp-wireguard-config", "warp2-wireguard-config",
      "client_session_cookie"};
  if (std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end()) return true;
  static constexpr std::array<std::string_view, 5> kMarks = {"password", "token", "secret",
                                                             "session_key", "credential"};
  std::string lower = key;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::string damagedPreferencesName(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(kPreferencesFileName) + ".damaged-" + stamp;
}

std::unique_ptr<Store> loadSharedPreferences(const std::filesystem::path& directory,
                                             tk::prefs::SecretStore& secrets,
                                             std::chrono::system_clock::time_point now,
                                             std::optional<DamagedPreferences>* damaged) {
  auto& log = logger::Logger::named("preferences");
  log.debug("initializing preferences");
  Store::Options options;
  options.file = directory / kPreferencesFileName;
  options.keyPrefix = kKeyPrefix;
  options.isSecret = isSecretPreferenceKey;
  options.secrets = &secrets;
  try {
    return Store::load(options);
  } catch (...) {
    const auto error = std::current_exception();
    log.error("error initializing preferences", error);
    // The settings are the user's: the file is kept for them to mend or restore, not deleted.
    const auto keptAs = directory / damagedPreferencesName(now);
    std::error_code ec;
    std::filesystem::rename(options.file, keptAs, ec);
    if (ec) {
      throw std::runtime_error("cannot move the unreadable " + options.file.string() +
                               " aside: " + ec.message());
    }
    auto store = Store::load(options);
    if (damaged) *damaged = DamagedPreferences{keptAs, logger::describeError(error)};
    return store;
  }
}

// Declared in preferences_entry.h.
void reportUnsavedPreference(const std::string& key, const std::string& reason) {
  logger::Logger::named("PreferencesEntry").warning("preference [" + key + "] was not saved");
  notification::InAppNotificationController().showErrorToast(
      reason.empty() ? "The setting could not be saved."
                     : "The setting could not be saved: " + reason);
}

}  // namespace app::core::preferences
