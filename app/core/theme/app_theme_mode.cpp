#include "app/core/theme/app_theme_mode.h"

namespace app::core::theme {

std::string_view name(AppThemeMode mode) {
  switch (mode) {
    case AppThemeMode::system:
      return "system";
    case AppThemeMode::light:
      return "light";
    case AppThemeMode::dark:
      return "dark";
    case AppThemeMode::black:
      return "black";
  }
  return "system";
}

std::optional<AppThemeMode> themeModeFromName(std::string_view text) {
  for (AppThemeMode m : kAllThemeModes) {
    if (name(m) == text) return m;
  }
  return std::nullopt;
}

std::string present(AppThemeMode mode, const app::gen::Translations& t) {
  const auto& modes = t.settings().general().themeModes();
  switch (mode) {
    case AppThemeMode::system:
      return modes.system();
    case AppThemeMode::light:
      return modes.light();
    case AppThemeMode::dark:
      return modes.dark();
    case AppThemeMode::black:
      return modes.black();
  }
  return modes.system();
}

ToolkitThemeMode toolkitThemeMode(AppThemeMode mode) {
  switch (mode) {
    case AppThemeMode::system:
      return ToolkitThemeMode::system;
    case AppThemeMode::light:
      return ToolkitThemeMode::light;
    case AppThemeMode::dark:
    case AppThemeMode::black:
      return ToolkitThemeMode::dark;
  }
  return ToolkitThemeMode::system;
}

}  // namespace app::core::theme
