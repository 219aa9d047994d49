#include "app/core/theme/app_theme.h"

namespace app::core::theme {

bool usesDarkTheme(AppThemeMode mode, Brightness desktop) {
  switch (toolkitThemeMode(mode)) {
    case ToolkitThemeMode::system:
      return desktop == Brightness::dark;
    case ToolkitThemeMode::light:
      return false;
    case ToolkitThemeMode::dark:
      return true;
  }
  return false;
}

ThemeData AppTheme::base(Brightness brightness, const ColorScheme& scheme, Argb background,
                         const AppSemanticColors& semantic) const {
  ThemeData t;
  t.brightness = brightness;
  t.scheme = scheme;
  t.pageBackground = background;
  t.connectionButton = {palette_.connectionIdleColor, palette_.connectionActiveColor};
  t.semanticColors = semantic;
  t.fontFamily = fontFamily_;
  t.backgroundImage = palette_.backgroundImage;
  return t;
}

ThemeData AppTheme::lightTheme(const std::optional<ColorScheme>& desktopLight) const {
  const ColorScheme& scheme =
      palette_.followsDynamicColor && desktopLight ? *desktopLight : palette_.lightScheme;
  const Argb background = palette_.backgroundImage ? kTransparent : palette_.lightBackground;
  ThemeData t = base(Brightness::light, scheme, background, palette_.lightSemanticColors);
  applyBranding(t, palette_.lightAccent, scheme, palette_.lightTextColor, std::nullopt);
  return t;
}

ThemeData AppTheme::darkTheme(const std::optional<ColorScheme>& desktopDark) const {
  if (mode_ == AppThemeMode::black) {
    const ColorScheme& scheme =
        palette_.followsDynamicColor && desktopDark ? *desktopDark : palette_.darkScheme;
    ThemeData t = base(Brightness::dark, scheme, kBlack, palette_.darkSemanticColors);
    applyBranding(t, palette_.darkAccent, scheme, palette_.darkTextColor, std::nullopt);
    return t;
  }
  // The pages darken with the navigation: the dark scheme and its texts throughout, on the
  // palette's dark background (also where the palette has a picture, which is drawn for light
  // pages: light text over it would not read). The desktop's accent scheme is not used here.
  const ColorScheme& scheme = palette_.darkScheme;
  ThemeData t =
      base(Brightness::dark, scheme, palette_.darkBackground, palette_.darkSemanticColors);
  applyBranding(t, palette_.darkAccent, scheme, palette_.darkTextColor, std::nullopt);
  return t;
}

ThemeData AppTheme::activeTheme(Brightness desktop, const std::optional<ColorScheme>& desktopLight,
                                const std::optional<ColorScheme>& desktopDark) const {
  return usesDarkTheme(mode_, desktop) ? darkTheme(desktopDark) : lightTheme(desktopLight);
}

void applyBranding(ThemeData& t, Argb accent, const ColorScheme& scheme, Argb textColor,
                   const std::optional<ColorScheme>& navigationScheme) {
  const ColorScheme& nav = navigationScheme ? *navigationScheme : scheme;
  t.navigationScheme = nav;
  t.textColor = textColor;
  t.iconColor = accent;
  t.listTileIconColor = withOpacity(accent, 0.72);
  t.listTileTextColor = textColor;

  t.appBarBackground = scheme.highest() == scheme.surface ? kTransparent : scheme.highest();
  t.appBarForeground = textColor;
  t.appBarSurfaceTint = scheme.tint();

  NavigationColors rail;
  rail.background = nav.highest();
  rail.indicator = nav.primaryContainer != 0 ? nav.primaryContainer : nav.primary;
  rail.selectedIcon = nav.primary;
  rail.unselectedIcon = withOpacity(navigationScheme ? navigationScheme->primary : accent, 0.72);
  rail.selectedLabel = nav.primary;
  rail.unselectedLabel =
      withOpacity(navigationScheme ? navigationScheme->onSurface : textColor, 0.82);
  t.navigationRail = rail;
  // The bar shares the rail's background, indicator and unselected colours.
  t.navigationBar = rail;

  t.drawerBackground = nav.highest();
  t.drawerSurfaceTint = scheme.tint();

  t.cardColor = scheme.surface;
  t.cardShadow = withOpacity(scheme.shadowColor(), 0.12);
  t.cardRadius = 20;
  t.cardSurfaceTint = scheme.tint();

  // The hint colour of a Material theme: white or black at 60 % by brightness.
  t.hintColor = withOpacity(t.brightness == Brightness::dark ? kWhite : kBlack, 0.6);
}

}  // namespace app::core::theme
