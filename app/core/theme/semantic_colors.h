// The five state colours every feature reads from the current theme (good, warning, bad,
// informative and neutral states), and the connection button's two colours.
#pragma once

#include "app/core/theme/color.h"

namespace app::core::theme {

struct AppSemanticColors {
  Argb successColor = 0;
  Argb warningColor = 0;
  Argb dangerColor = 0;
  Argb infoColor = 0;
  Argb neutralColor = 0;

  bool operator==(const AppSemanticColors&) const = default;

  // Each colour moved the fraction `t` towards `other`'s; without another set (a theme
  // extension of a different kind) the colours stay as they are.
  AppSemanticColors lerp(const AppSemanticColors* other, double t) const;
};

// The connection button's colours when not connected and when connected.
struct ConnectionButtonTheme {
  Argb idleColor = 0;
  Argb activeColor = 0;
  bool operator==(const ConnectionButtonTheme&) const = default;
};

}  // namespace app::core::theme
