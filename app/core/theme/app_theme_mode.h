// The four theme modes, stored by name under the preference "theme_mode", and what each asks of
// the toolkit: follow the desktop, always light, or always dark.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/gen/strings.h"

namespace app::core::theme {

enum class AppThemeMode { system, light, dark, black };

inline constexpr std::array<AppThemeMode, 4> kAllThemeModes = {
    AppThemeMode::system, AppThemeMode::light, AppThemeMode::dark, AppThemeMode::black};

std::string_view name(AppThemeMode mode);
std::optional<AppThemeMode> themeModeFromName(std::string_view name);
// The label of settings.general.themeModes.<name>.
std::string present(AppThemeMode mode, const app::gen::Translations& t);

enum class ToolkitThemeMode { system, light, dark };
ToolkitThemeMode toolkitThemeMode(AppThemeMode mode);

}  // namespace app::core::theme
