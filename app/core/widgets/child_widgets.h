// Emptying a container whose children a view rebuilds: the children the view made for it
// (managed) are deleted, since a managed widget taken out of its container lives on unowned
// (still following whatever it watched); the widgets named in `kept`, which the view owns
// itself, are only taken out. Main loop thread only.
#pragma once

#include <gtkmm/container.h>

#include <initializer_list>

namespace app::core::widgets {

void clearChildren(Gtk::Container& container, std::initializer_list<const Gtk::Widget*> kept = {});

}  // namespace app::core::widgets
