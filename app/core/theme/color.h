// Colours as 32-bit ARGB values (0xAARRGGBB), the form the palettes are written in, with the few
// operations the theme needs: opacity, interpolation and the CSS text form.
#pragma once

#include <cstdint>
#include <string>

namespace app::core::theme {

using Argb = std::uint32_t;

inline constexpr Argb kTransparent = 0x00000000;
inline constexpr Argb kBlack = 0xFF000000;
inline constexpr Argb kWhite = 0xFFFFFFFF;

constexpr std::uint8_t alphaOf(Argb c) { return static_cast<std::uint8_t>(c >> 24); }
constexpr std::uint8_t redOf(Argb c) { return static_cast<std::uint8_t>(c >> 16); }
constexpr std::uint8_t greenOf(Argb c) { return static_cast<std::uint8_t>(c >> 8); }
constexpr std::uint8_t blueOf(Argb c) { return static_cast<std::uint8_t>(c); }
constexpr Argb argbOf(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (Argb{a} << 24) | (Argb{r} << 16) | (Argb{g} << 8) | Argb{b};
}

// The colour with its alpha set to `opacity` (0..1, rounded to the nearest step of 1/255).
Argb withOpacity(Argb color, double opacity);

// Each channel moved the fraction `t` from `a` to `b` (t = 0 gives a, t = 1 gives b).
Argb lerpColor(Argb a, Argb b, double t);

// "#rrggbb" for an opaque colour, "rgba(r,g,b,a)" otherwise, as GTK CSS reads it.
std::string cssColor(Argb color);

}  // namespace app::core::theme
