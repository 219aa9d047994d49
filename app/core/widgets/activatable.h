// Controls the app draws itself (a drawing area) or builds from a box (an event box) that act as
// a GTK button does: their accessible has the push-button role and one action, "click", that a
// screen reader (or any at-spi client) runs; they take the keyboard focus, Enter and Space
// activate them, and they draw a focus mark while the focus is shown. A tap, the action and the
// key all run the same activation, and none of them runs while the control says it is disabled.
//
// A control class lists `Activatable` before its GTK base and names a type of its own
// (`Glib::ObjectBase("Name")`), so only its own instances get the accessible that offers the
// action; its constructor then calls `setActivation`. Main loop thread only.
#pragma once

#include <cairomm/context.h>
#include <glibmm/extraclassinit.h>
#include <gtkmm/widget.h>

#include <functional>

namespace app::core::widgets {

enum class ActivatableShape {
  drawn,      // a widget without children (its accessible has none)
  container,  // a container whose children stay in the accessibility tree
};

class Activatable : public Glib::ExtraClassInit {
 protected:
  explicit Activatable(ActivatableShape shape);
};

// What activating `widget` does, and whether it may now (empty: always). The widget becomes
// focusable and answers Enter and Space while it has the focus.
void setActivation(Gtk::Widget& widget, std::function<void()> activate,
                   std::function<bool()> enabled = {});

// Whether `widget` got an activation from `setActivation`.
bool isActivatable(Gtk::Widget& widget);

// Runs the activation as the accessible's action does; false (nothing run) when the widget has
// none, is disabled or is not shown.
bool activate(Gtk::Widget& widget);

// Draws the focus mark of a drawn control when `widget` shows the keyboard focus: a 2 px line in
// the theme's primary colour along the rounded rectangle (x, y, width, height, corner radius). A
// circle is the square around it with half its side as radius.
void drawFocusMark(Gtk::Widget& widget, const Cairo::RefPtr<Cairo::Context>& cr, double x, double y,
                   double width, double height, double radius);

}  // namespace app::core::widgets
