// Loading the app's preferences store: "shared_preferences.json" in the application-support
// directory. An unreadable file is moved aside, never deleted, and the store starts empty. Keys
// that hold secrets are kept in the secret store, never in the file, and their values never reach
// the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/prefs/preferences.h"

namespace app::core::preferences {

using Store = tk::prefs::Preferences;

inline constexpr char kPreferencesFileName[] = "shared_preferences.json";
// How long the app waits for the desktop's secret service (which may not answer at all) after a
// secret was handed to it, before going on without it; while the service shows the user a prompt
// the wait goes on until the prompt is answered. The service's work goes on; a late answer still
// counts.
inline constexpr std::chrono::seconds kSecretStoreWait{20};
// The namespace prefix of every key inside the file.
inline constexpr char kKeyPrefix[] = "vexlane.";

// Whether a key holds a credential (passwords, tokens, session keys, secrets).
bool isSecretPreferenceKey(const std::string& key);

// A preferences file that could not be read, or whose settings could not be brought up to date
// for this version, kept for the user beside the new one.
struct DamagedPreferences {
  enum class Cause { unreadable, migration };
  std::filesystem::path keptAs;  // "shared_preferences.json.damaged-<UTC time>"
  std::string reason;            // why it could not be read or updated
  Cause cause = Cause::unreadable;
};

// The name the damaged file is kept under: the UTC time as "YYYYMMDDTHHMMSSZ".
std::string damagedPreferencesName(std::chrono::system_clock::time_point now);

// Loads the store of `directory` (logger "preferences"). When loading fails the error is logged,
// the file renamed to damagedPreferencesName(now) (what it held stays on disk) and the store
// loaded a second time, so it starts with every default; `damaged`, when given, then tells what
// happened. An error of that second load, or a file that cannot be moved aside, is thrown.
// `secrets` keeps the secret keys and must outlive the store.
std::unique_ptr<Store> loadSharedPreferences(
    const std::filesystem::path& directory, tk::prefs::SecretStore& secrets,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::optional<DamagedPreferences>* damaged = nullptr);

}  // namespace app::core::preferences
