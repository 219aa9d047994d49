#include "app/core/theme/theme_preferences.h"

#include <exception>

namespace app::core::theme {

ThemePreferences::ThemePreferences(preferences::Store& store) : store_(store), state_(build()) {}

AppThemeMode ThemePreferences::build() const {
  try {
    auto stored = store_.getString(kThemeModePreferenceKey);
    if (!stored) return AppThemeMode::system;
    if (auto mode = themeModeFromName(*stored)) return *mode;
    loggy().warning("unknown theme mode [" + *stored + "], following the system");
  } catch (const std::exception& e) {
    // A value of another kind under the key.
    loggy().warning(std::string("error reading the theme mode: ") + e.what());
  }
  return AppThemeMode::system;
}

std::expected<void, std::string> ThemePreferences::changeThemeMode(AppThemeMode mode) {
  const bool changed = mode != state_;
  state_ = mode;
  if (changed) {
    auto listeners = listeners_;
    for (auto& [id, l] : listeners) l(state_);
  }
  if (!store_.setString(kThemeModePreferenceKey, std::string(name(mode)))) {
    return std::unexpected("could not store the theme mode [" + std::string(name(mode)) + "]");
  }
  return {};
}

int ThemePreferences::addListener(Listener listener) {
  listeners_.emplace(next_, std::move(listener));
  return next_++;
}

void ThemePreferences::removeListener(int id) { listeners_.erase(id); }

}  // namespace app::core::theme
