#include "app/core/theme/color.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace app::core::theme {
namespace {

std::uint8_t channel(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

Argb withOpacity(Argb color, double opacity) {
  return (color & 0x00FFFFFF) | (Argb{channel(std::clamp(opacity, 0.0, 1.0) * 255.0)} << 24);
}

Argb lerpColor(Argb a, Argb b, double t) {
  auto mix = [t](std::uint8_t x, std::uint8_t y) { return channel(x + (y - x) * t); };
  return argbOf(mix(alphaOf(a), alphaOf(b)), mix(redOf(a), redOf(b)), mix(greenOf(a), greenOf(b)),
                mix(blueOf(a), blueOf(b)));
}

std::string cssColor(Argb color) {
  char text[48];
  if (alphaOf(color) == 0xFF) {
    std::snprintf(text, sizeof text, "#%02x%02x%02x", redOf(color), greenOf(color), blueOf(color));
  } else {
    // Three decimals keep every one of the 256 alpha steps distinct.
    std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.3f)", redOf(color), greenOf(color),
                  blueOf(color), alphaOf(color) / 255.0);
  }
  return text;
}

}  // namespace app::core::theme
