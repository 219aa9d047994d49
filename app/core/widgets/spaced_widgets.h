// Spacing a column of view elements: an empty box 2 pixels high between each two neighbours.
#pragma once

#include <gtkmm.h>

#include <vector>

namespace app::core::widgets {

inline constexpr int kSpacedWidgetsGap = 2;

// A new list with a managed spacer between each two consecutive elements (none before the first
// or after the last). The caller adds the spacers to its container, which then owns them.
std::vector<Gtk::Widget*> spaceBy(const std::vector<Gtk::Widget*>& elements);

}  // namespace app::core::widgets
