#include "app/core/widgets/child_widgets.h"

#include <algorithm>

namespace app::core::widgets {

void clearChildren(Gtk::Container& container, std::initializer_list<const Gtk::Widget*> kept) {
  for (Gtk::Widget* child : container.get_children()) {
    container.remove(*child);
    if (std::find(kept.begin(), kept.end(), child) == kept.end()) delete child;
  }
}

}  // namespace app::core::widgets
