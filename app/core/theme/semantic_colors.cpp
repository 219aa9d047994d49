#include "app/core/theme/semantic_colors.h"

namespace app::core::theme {

AppSemanticColors AppSemanticColors::lerp(const AppSemanticColors* other, double t) const {
  if (other == nullptr) return *this;
  return {lerpColor(successColor, other->successColor, t),
          lerpColor(warningColor, other->warningColor, t),
          lerpColor(dangerColor, other->dangerColor, t), lerpColor(infoColor, other->infoColor, t),
          lerpColor(neutralColor, other->neutralColor, t)};
}

}  // namespace app::core::theme
