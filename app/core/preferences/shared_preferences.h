// Loading the app's preferences store: "shared_preferences.json" in the application-support
// directory, recovered once from an unreadable file by deleting it. Keys that hold secrets are
// kept in the secret store, never in the file, and their values never reach the log.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "toolkit/prefs/preferences.h"

namespace app::core::preferences {

using Store = tk::prefs::Preferences;

inline constexpr char kPreferencesFileName[] = "shared_preferences.json";
// The namespace prefix of every key inside the file.
inline constexpr char kKeyPrefix[] = "vexlane.";

// Whether a key holds a credential (passwords, tokens, session keys, secrets).
bool isSecretPreferenceKey(const std::string& key);

// Loads the store of `directory` (logger "preferences"). When loading fails the error is logged,
// the file deleted and the store loaded a second time; an error of that second load is thrown.
// `secrets` keeps the secret keys and must outlive the store.
std::unique_ptr<Store> loadSharedPreferences(const std::filesystem::path& directory,
                                             tk::prefs::SecretStore& secrets);

}  // namespace app::core::preferences
