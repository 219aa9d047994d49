#include "app/core/preferences/shared_preferences.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/core/logger/logger.h"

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

std::unique_ptr<Store> loadSharedPreferences(const std::filesystem::path& directory,
                                             tk::prefs::SecretStore& secrets) {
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
    log.error("error initializing preferences", std::current_exception());
    std::error_code ec;
    std::filesystem::remove(options.file, ec);
    return Store::load(options);
  }
}

}  // namespace app::core::preferences
