// Adding a CSS style class to a widget in one call, for views that style many widgets.
#pragma once

#include <gtkmm/widget.h>

namespace app::core::widgets {

inline void styleClass(Gtk::Widget& w, const char* name) { w.get_style_context()->add_class(name); }

}  // namespace app::core::widgets
