// The app's colour palettes (skins). Each palette fixes the colour schemes, state colours,
// connection-button colours, page backgrounds, text and icon colours and the optional background
// picture. The palettes are constants of the build; the active one is always the blue palette.
#pragma once

#include <optional>
#include <string>

#include "app/core/theme/color_scheme.h"
#include "app/core/theme/semantic_colors.h"

namespace app::core::theme {

enum class AppSkin { defaultSkin, blue, green };

struct SkinPalette {
  ColorScheme lightScheme;
  // The scheme of the dark and the black theme.
  ColorScheme darkScheme;
  // For the light theme.
  AppSemanticColors lightSemanticColors;
  // For the dark and the black theme.
  AppSemanticColors darkSemanticColors;
  Argb connectionIdleColor = 0;
  Argb connectionActiveColor = 0;
  // Whether the desktop's accent scheme may replace the palette's scheme.
  bool followsDynamicColor = false;
  Argb lightBackground = 0;
  Argb darkBackground = 0;
  Argb lightTextColor = 0;
  Argb darkTextColor = 0;
  Argb lightAccent = 0;
  Argb darkAccent = 0;
  // Asset path of the picture drawn behind every page.
  std::optional<std::string> backgroundImage;
};

const SkinPalette& paletteOf(AppSkin skin);

struct AppSkinPalettes {
  static AppSkin activeSkin() { return AppSkin::blue; }
  // The palette in use: the blue one.
  static const SkinPalette& resolve();
};

}  // namespace app::core::theme
