// The theme mode the user chose: read once from the preference "theme_mode" (the mode's name;
// `system` when nothing usable is stored), changed through `changeThemeMode`, which tells the
// listeners at once and then stores the name. Main loop thread only; the store must outlive this.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "app/core/logger/logger.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/theme/app_theme_mode.h"

namespace app::core::theme {

inline constexpr char kThemeModePreferenceKey[] = "theme_mode";

class ThemePreferences : public logger::AppLogger {
 public:
  explicit ThemePreferences(preferences::Store& store);

  AppThemeMode state() const { return state_; }

  // The new mode holds for this run even when storing it fails; the failure is answered.
  std::expected<void, std::string> changeThemeMode(AppThemeMode mode);

  using Listener = std::function<void(AppThemeMode)>;
  int addListener(Listener listener);
  void removeListener(int id);

 private:
  AppThemeMode build() const;

  preferences::Store& store_;
  AppThemeMode state_;
  std::map<int, Listener> listeners_;
  int next_ = 0;
};

}  // namespace app::core::theme
