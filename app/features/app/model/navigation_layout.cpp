#include "app/features/app/model/navigation_layout.h"

#include <algorithm>

namespace app::features::app {

NavigationLayout navigationLayoutFor(int windowWidth) {
  if (windowWidth < kCompactRailMinWidth) return NavigationLayout::drawer;
  if (windowWidth < kExtendedRailMinWidth) return NavigationLayout::rail;
  return NavigationLayout::extendedRail;
}

int drawerWidthFor(int windowWidth) {
  // Integer arithmetic: 0.68 * w, truncated (368 px gives 250).
  const long scaled = static_cast<long>(std::max(windowWidth, 0)) * 68 / 100;
  return static_cast<int>(std::clamp(scaled, 1L, 280L));
}

}  // namespace app::features::app
