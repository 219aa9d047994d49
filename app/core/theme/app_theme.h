// Turns the active palette, the theme mode and the desktop's accent schemes into the colours of a
// light, dark or black theme (`ThemeData`), and picks the one in effect for a desktop brightness.
//
// Light: the palette's light scheme (or the desktop's light accent scheme when the palette
// follows dynamic colours). Dark (`system` on a dark desktop, or `dark`): the light scheme kept
// under a dark brightness, with only the navigation in the palette's dark scheme. Black: the
// palette's dark scheme (or the desktop's dark accent scheme), pure black pages and the dark state
// colours.
#pragma once

#include <optional>
#include <string>

#include "app/core/theme/app_theme_mode.h"
#include "app/core/theme/color_scheme.h"
#include "app/core/theme/semantic_colors.h"
#include "app/core/theme/skin_palette.h"

namespace app::core::theme {

struct NavigationColors {
  Argb background = 0;
  Argb indicator = 0;
  Argb selectedIcon = 0;
  Argb unselectedIcon = 0;
  Argb selectedLabel = 0;
  Argb unselectedLabel = 0;
  int selectedLabelWeight = 600;
  int unselectedLabelWeight = 500;
  bool operator==(const NavigationColors&) const = default;
};

// The colours of one built theme, as the components read them.
struct ThemeData {
  Brightness brightness = Brightness::light;
  ColorScheme scheme;
  ColorScheme navigationScheme;
  // Transparent when the palette's picture is drawn behind the pages.
  Argb pageBackground = 0;
  ConnectionButtonTheme connectionButton;
  AppSemanticColors semanticColors;
  std::string fontFamily;
  std::optional<std::string> backgroundImage;

  Argb textColor = 0;
  Argb iconColor = 0;
  Argb listTileIconColor = 0;
  Argb listTileTextColor = 0;
  Argb appBarBackground = 0;
  Argb appBarForeground = 0;
  Argb appBarSurfaceTint = 0;
  NavigationColors navigationRail;
  NavigationColors navigationBar;
  Argb drawerBackground = 0;
  Argb drawerSurfaceTint = 0;
  Argb cardColor = 0;
  Argb cardShadow = 0;
  double cardRadius = 20;
  Argb cardSurfaceTint = 0;
  // Placeholders (skeletons) and hints.
  Argb hintColor = 0;

  bool operator==(const ThemeData&) const = default;
};

// Whether a mode shows the dark (or black) theme on a desktop of the given brightness.
bool usesDarkTheme(AppThemeMode mode, Brightness desktop);

class AppTheme {
 public:
  explicit AppTheme(AppThemeMode mode, const SkinPalette& palette = AppSkinPalettes::resolve())
      : mode_(mode), palette_(palette) {}

  AppThemeMode mode() const { return mode_; }
  const std::string& fontFamily() const { return fontFamily_; }

  ThemeData lightTheme(const std::optional<ColorScheme>& desktopLight) const;
  // The dark theme, or the black theme when the mode is `black`.
  ThemeData darkTheme(const std::optional<ColorScheme>& desktopDark) const;
  // The theme in effect on a desktop of the given brightness.
  ThemeData activeTheme(Brightness desktop, const std::optional<ColorScheme>& desktopLight,
                        const std::optional<ColorScheme>& desktopDark) const;

 private:
  ThemeData base(Brightness brightness, const ColorScheme& scheme, Argb background,
                 const AppSemanticColors& semantic) const;

  AppThemeMode mode_;
  const SkinPalette& palette_;
  std::string fontFamily_;
};

// The component colours of a theme from its accent, scheme and text colour; the navigation scheme
// is the given one, or the theme's scheme when none is given.
void applyBranding(ThemeData& theme, Argb accent, const ColorScheme& scheme, Argb textColor,
                   const std::optional<ColorScheme>& navigationScheme);

}  // namespace app::core::theme
