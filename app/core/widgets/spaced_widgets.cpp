#include "app/core/widgets/spaced_widgets.h"

namespace app::core::widgets {

std::vector<Gtk::Widget*> spaceBy(const std::vector<Gtk::Widget*>& elements) {
  std::vector<Gtk::Widget*> out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) {
      auto* gap = Gtk::make_managed<Gtk::Box>();
      gap->set_size_request(-1, kSpacedWidgetsGap);
      out.push_back(gap);
    }
    out.push_back(elements[i]);
  }
  return out;
}

}  // namespace app::core::widgets
