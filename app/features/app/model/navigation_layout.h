// The width bands of the navigation shell and the drawer's geometry, as pure functions of the
// window width in logical pixels: below 600 a drawer opened from the app bar, from 600 a compact
// rail of icons, from 840 an extended rail with labels.
#pragma once

#include <cstddef>
#include <optional>

namespace app::features::app {

enum class NavigationLayout { drawer, rail, extendedRail };

inline constexpr int kCompactRailMinWidth = 600;
inline constexpr int kExtendedRailMinWidth = 840;

// The rails' own widths, the same beside every page and in every language: the toolkit's usual
// compact and extended rail widths. Labels that do not fit are cut with an ellipsis.
inline constexpr int kCompactRailWidth = 80;
inline constexpr int kExtendedRailWidth = 256;

NavigationLayout navigationLayoutFor(int windowWidth);

// 0.68 of the window width, whole pixels, kept between 1 and 280.
int drawerWidthFor(int windowWidth);

// The slice of destinations the drawer shows: from `start`, up to `end` (exclusive) when set.
struct DestinationRange {
  std::size_t start = 0;
  std::optional<std::size_t> end;

  bool contains(std::size_t index) const { return index >= start && (!end || index < *end); }
  // The position inside the drawer of the selected destination, or nothing when outside.
  std::optional<std::size_t> selectedInDrawer(std::size_t selectedIndex) const {
    if (!contains(selectedIndex)) return std::nullopt;
    return selectedIndex - start;
  }
  // The destination index of the drawer's entry at `position`.
  std::size_t selectWithOffset(std::size_t position) const { return position + start; }
};

}  // namespace app::features::app
