// A Material 3 colour scheme: the colour roles the app's components read, and its generation from
// one seed colour. Generation builds tonal palettes around the seed's hue and takes each role at
// its published tone (light: primary 40, container 90, surface 98, ...; dark: primary 80,
// container 30, surface 6, ...). Tone is CIELAB lightness L*, as in the published scheme; hue and
// chroma are taken in CIE LCh(ab), so the colours are close to, not identical with, schemes built
// in the CAM16-based colour space.
#pragma once

#include <optional>

#include "app/core/theme/color.h"

namespace app::core::theme {

enum class Brightness { light, dark };

struct ColorScheme {
  Brightness brightness = Brightness::light;
  Argb primary = 0;
  Argb onPrimary = 0;
  Argb primaryContainer = 0;
  Argb onPrimaryContainer = 0;
  Argb secondary = 0;
  Argb onSecondary = 0;
  Argb secondaryContainer = 0;
  Argb onSecondaryContainer = 0;
  Argb tertiary = 0;
  Argb onTertiary = 0;
  Argb tertiaryContainer = 0;
  Argb onTertiaryContainer = 0;
  Argb error = 0;
  Argb onError = 0;
  Argb surface = 0;
  Argb onSurface = 0;
  Argb onSurfaceVariant = 0;
  Argb outline = 0;
  Argb outlineVariant = 0;
  Argb inverseSurface = 0;
  Argb inversePrimary = 0;
  // Roles a scheme may lack; readers fall back as `highest` and `tint` say.
  std::optional<Argb> surfaceContainerHighest;
  std::optional<Argb> surfaceTint;
  std::optional<Argb> shadow;

  bool operator==(const ColorScheme&) const = default;

  // The surface container highest colour, or the surface colour when the scheme has none.
  Argb highest() const { return surfaceContainerHighest.value_or(surface); }
  // The surface tint, or the primary colour.
  Argb tint() const { return surfaceTint.value_or(primary); }
  Argb shadowColor() const { return shadow.value_or(kBlack); }
};

// The scheme of `brightness` generated from `seed` (its alpha is ignored).
ColorScheme schemeFromSeed(Argb seed, Brightness brightness);

// The CIELAB lightness L* (0..100) of a colour; the "tone" of the scheme's roles.
double toneOf(Argb color);

}  // namespace app::core::theme
