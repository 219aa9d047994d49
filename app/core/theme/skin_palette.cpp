#include "app/core/theme/skin_palette.h"

namespace app::core::theme {
namespace {

SkinPalette makeBlue() {
  constexpr Argb seed = 0xFF1DA1F2;
  SkinPalette p;
  p.lightScheme = schemeFromSeed(seed, Brightness::light);
  p.lightScheme.surface = 0xFFE5EEFF;
  p.lightScheme.surfaceContainerHighest = 0xFFD2E3FF;
  p.lightScheme.onSurface = 0xFF0B1524;
  p.lightScheme.onSurfaceVariant = 0xFF354363;
  p.lightScheme.secondary = 0xFF0090F0;
  p.lightScheme.tertiary = 0xFF4ADEFF;
  p.darkScheme = schemeFromSeed(seed, Brightness::dark);
  p.darkScheme.surface = 0xFF071A2F;
  p.darkScheme.surfaceContainerHighest = 0xFF123250;
  p.darkScheme.onSurface = 0xFFE0F2FF;
  p.darkScheme.onSurfaceVariant = 0xFF9BC6FF;
  p.darkScheme.secondary = 0xFF46C5FF;
  p.darkScheme.tertiary = 0xFF5EFEF1;
  p.lightSemanticColors = {0xFF1098A6, 0xFFFF9E45, 0xFFFF5A5F, 0xFF2F6FED, 0xFF4C5D7A};
  p.darkSemanticColors = {0xFF5CE1F4, 0xFFFFC680, 0xFFFF7A85, 0xFF6DA6FF, 0xFFA6B5D6};
  p.connectionIdleColor = 0xFF3753FF;
  p.connectionActiveColor = 0xFF1BB999;
  p.followsDynamicColor = true;
  p.lightBackground = 0xFFE5EEFF;
  p.darkBackground = 0xFF031222;
  p.lightTextColor = 0xFF0B1524;
  p.darkTextColor = 0xFFE0F2FF;
  p.lightAccent = 0xFF045DE9;
  p.darkAccent = 0xFF5DD8FF;
  p.backgroundImage = "assets/images/bg_blue_ios_gradient.svg";
  return p;
}

// Neither of the two palettes below can become active; their colours beyond the seed are the
// plain scheme's own roles.
SkinPalette fromSchemes(ColorScheme light, ColorScheme dark) {
  SkinPalette p;
  p.lightScheme = light;
  p.darkScheme = dark;
  p.lightSemanticColors = {0xFF1E8E3E, 0xFFF29900, 0xFFD93025, 0xFF1A73E8, 0xFF5F6368};
  p.darkSemanticColors = {0xFF81C995, 0xFFFDD663, 0xFFF28B82, 0xFF8AB4F8, 0xFF9AA0A6};
  p.connectionIdleColor = light.primary;
  p.connectionActiveColor = 0xFF1E8E3E;
  p.lightBackground = light.surface;
  p.darkBackground = dark.surface;
  p.lightTextColor = light.onSurface;
  p.darkTextColor = dark.onSurface;
  p.lightAccent = light.primary;
  p.darkAccent = dark.primary;
  return p;
}

SkinPalette makeDefault() {
  constexpr Argb seed = 0xFF293CA0;
  SkinPalette p =
      fromSchemes(schemeFromSeed(seed, Brightness::light), schemeFromSeed(seed, Brightness::dark));
  p.followsDynamicColor = true;
  return p;
}

SkinPalette makeGreen() {
  constexpr Argb seed = 0xFF0D5433;
  ColorScheme light = schemeFromSeed(seed, Brightness::light);
  light.surface = 0xFFEFF7F1;
  ColorScheme dark = schemeFromSeed(seed, Brightness::dark);
  dark.surface = 0xFF06140D;
  SkinPalette p = fromSchemes(light, dark);
  p.followsDynamicColor = false;
  p.backgroundImage = "assets/images/bg_green_tech.svg";
  return p;
}

}  // namespace

const SkinPalette& paletteOf(AppSkin skin) {
  static const SkinPalette blue = makeBlue();
  static const SkinPalette defaultPalette = makeDefault();
  static const SkinPalette green = makeGreen();
  switch (skin) {
    case AppSkin::defaultSkin:
      return defaultPalette;
    case AppSkin::blue:
      return blue;
    case AppSkin::green:
      return green;
  }
  return blue;
}

const SkinPalette& AppSkinPalettes::resolve() { return paletteOf(activeSkin()); }

}  // namespace app::core::theme
