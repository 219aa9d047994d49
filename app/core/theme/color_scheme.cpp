#include "app/core/theme/color_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace app::core::theme {
namespace {

// sRGB <-> CIE XYZ (D65) <-> CIELAB <-> LCh.
double linearize(std::uint8_t c) {
  const double v = c / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double delinearize(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

constexpr std::array<double, 3> kWhitePoint = {0.95047, 1.0, 1.08883};

double labF(double t) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double k = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (k * t + 16) / 116;
}
double labFInverse(double f) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double k = 24389.0 / 27.0;
  const double cube = f * f * f;
  return cube > e ? cube : (116 * f - 16) / k;
}

struct Lch {
  double l, c, h;  // h in radians
};

Lch lchOf(Argb color) {
  const double r = linearize(redOf(color)), g = linearize(greenOf(color)),
               b = linearize(blueOf(color));
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  const double fx = labF(x / kWhitePoint[0]), fy = labF(y / kWhitePoint[1]),
               fz = labF(z / kWhitePoint[2]);
  const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
  return {l, std::hypot(a, bb), std::atan2(bb, a)};
}

// The sRGB colour of an LCh value, or nothing when it lies outside the sRGB gamut.
std::optional<Argb> srgbOf(const Lch& v, bool clampToGamut) {
  const double a = v.c * std::cos(v.h), b = v.c * std::sin(v.h);
  const double fy = (v.l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double x = labFInverse(fx) * kWhitePoint[0], y = labFInverse(fy) * kWhitePoint[1],
               z = labFInverse(fz) * kWhitePoint[2];
  const std::array<double, 3> rgb = {
      3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
      -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
      0.0556434 * x - 0.2040259 * y + 1.0572252 * z,
  };
  std::array<std::uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    constexpr double slack = 1e-4;
    if (!clampToGamut && (rgb[i] < -slack || rgb[i] > 1 + slack)) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(
        std::lround(std::clamp(delinearize(std::clamp(rgb[i], 0.0, 1.0)), 0.0, 1.0) * 255));
  }
  return argbOf(0xFF, out[0], out[1], out[2]);
}

// One hue and chroma at any tone; chroma is reduced as far as needed to stay inside sRGB.
class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}

  Argb tone(double t) const {
    if (t <= 0) return kBlack;
    if (t >= 100) return kWhite;
    Lch v{t, chroma_, hue_};
    if (auto c = srgbOf(v, false)) return *c;
    double lo = 0, hi = chroma_;
    for (int i = 0; i < 24; ++i) {
      const double mid = (lo + hi) / 2;
      (srgbOf({t, mid, hue_}, false) ? lo : hi) = mid;
    }
    return *srgbOf({t, lo, hue_}, true);
  }

 private:
  double hue_;
  double chroma_;
};

double degrees(double d) { return d * std::numbers::pi / 180; }

}  // namespace

double toneOf(Argb color) { return lchOf(color).l; }

ColorScheme schemeFromSeed(Argb seed, Brightness brightness) {
  // The "tonal spot" variant: a calm primary at the seed's hue, muted secondary, a tertiary 60
  // degrees on, near-grey neutrals and a red error palette.
  const Lch s = lchOf(seed | 0xFF000000);
  const TonalPalette primary(s.h, 36 * 1.2);
  const TonalPalette secondary(s.h, 16 * 1.2);
  const TonalPalette tertiary(s.h + degrees(60), 24 * 1.2);
  const TonalPalette neutral(s.h, 6);
  const TonalPalette neutralVariant(s.h, 8 * 1.2);
  const TonalPalette error(degrees(40), 84);

  const bool light = brightness == Brightness::light;
  auto pick = [light](double lightTone, double darkTone) { return light ? lightTone : darkTone; };
  ColorScheme c;
  c.brightness = brightness;
  c.primary = primary.tone(pick(40, 80));
  c.onPrimary = primary.tone(pick(100, 20));
  c.primaryContainer = primary.tone(pick(90, 30));
  c.onPrimaryContainer = primary.tone(pick(10, 90));
  c.secondary = secondary.tone(pick(40, 80));
  c.onSecondary = secondary.tone(pick(100, 20));
  c.secondaryContainer = secondary.tone(pick(90, 30));
  c.onSecondaryContainer = secondary.tone(pick(10, 90));
  c.tertiary = tertiary.tone(pick(40, 80));
  c.onTertiary = tertiary.tone(pick(100, 20));
  c.tertiaryContainer = tertiary.tone(pick(90, 30));
  c.onTertiaryContainer = tertiary.tone(pick(10, 90));
  c.error = error.tone(pick(40, 80));
  c.onError = error.tone(pick(100, 20));
  c.surface = neutral.tone(pick(98, 6));
  c.onSurface = neutral.tone(pick(10, 90));
  c.onSurfaceVariant = neutralVariant.tone(pick(30, 80));
  c.outline = neutralVariant.tone(pick(50, 60));
  c.outlineVariant = neutralVariant.tone(pick(80, 30));
  c.inverseSurface = neutral.tone(pick(20, 90));
  c.inversePrimary = primary.tone(pick(80, 40));
  c.surfaceContainerHighest = neutral.tone(pick(90, 22));
  c.surfaceTint = c.primary;
  c.shadow = kBlack;
  return c;
}

}  // namespace app::core::theme
