// What a screen reader finds below a widget (header-only; tests only): the shown controls that
// the accessibility tree gives no name, each described by its widget name and type, so a test
// can say which one a user of a screen reader could not tell apart. Also what a screen reader
// and a keyboard user do: run a control's accessible action, give a window the focus, press a
// key in it, and draw a widget as it is shown.
#pragma once

#include <atk/atk.h>
#include <cairomm/surface.h>
#include <gtkmm/button.h>
#include <gtkmm/container.h>
#include <gtkmm/entry.h>
#include <gtkmm/switch.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <string>
#include <vector>

#include "app/core/widgets/activatable.h"

namespace app::testing {

inline std::string accessibleName(Gtk::Widget& widget) {
  AtkObject* object = gtk_widget_get_accessible(widget.gobj());
  const char* name = object != nullptr ? atk_object_get_name(object) : nullptr;
  return name != nullptr ? name : "";
}

// The controls (buttons of every kind, switches, text fields) shown at or below `root` whose
// accessible name is empty, as "<widget name> (<type>)".
inline std::vector<std::string> unnamedControls(Gtk::Widget& root) {
  std::vector<std::string> out;
  if (!root.get_visible()) return out;
  const bool control = dynamic_cast<Gtk::Button*>(&root) != nullptr ||
                       dynamic_cast<Gtk::Switch*>(&root) != nullptr ||
                       dynamic_cast<Gtk::Entry*>(&root) != nullptr ||
                       core::widgets::isActivatable(root);
  if (control && accessibleName(root).empty()) {
    out.push_back(std::string(root.get_name()) + " (" + G_OBJECT_TYPE_NAME(root.gobj()) + ")");
  }
  // A control's own parts (a button's icon, an entry's icon) are not controls of their own.
  if (dynamic_cast<Gtk::Entry*>(&root) != nullptr) return out;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      auto more = unnamedControls(*child);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// The names of the actions `widget`'s accessible offers.
inline std::vector<std::string> accessibleActions(Gtk::Widget& widget) {
  std::vector<std::string> out;
  AtkObject* object = gtk_widget_get_accessible(widget.gobj());
  if (object == nullptr || !ATK_IS_ACTION(object)) return out;
  for (int i = 0; i < atk_action_get_n_actions(ATK_ACTION(object)); ++i) {
    const char* name = atk_action_get_name(ATK_ACTION(object), i);
    out.push_back(name != nullptr ? name : "");
  }
  return out;
}

// Runs the accessible's action `name` as an at-spi client does; false when there is no such
// action or it did not run.
inline bool doAccessibleAction(Gtk::Widget& widget, const std::string& name = "click") {
  AtkObject* object = gtk_widget_get_accessible(widget.gobj());
  if (object == nullptr || !ATK_IS_ACTION(object)) return false;
  for (int i = 0; i < atk_action_get_n_actions(ATK_ACTION(object)); ++i) {
    const char* n = atk_action_get_name(ATK_ACTION(object), i);
    if (n != nullptr && name == n) return atk_action_do_action(ATK_ACTION(object), i);
  }
  return false;
}

// Whether the accessible of `widget` reads as enabled.
inline bool accessibleEnabled(Gtk::Widget& widget) {
  AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(widget.gobj()));
  const bool enabled = atk_state_set_contains_state(states, ATK_STATE_ENABLED);
  g_object_unref(states);
  return enabled;
}

// Gives `window` the keyboard as the window manager's activation does, with the focus shown.
inline void focusWindow(Gtk::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_send_focus_change(GTK_WIDGET(window.gobj()), event);
  gdk_event_free(event);
  window.set_focus_visible(true);
}

// A press of the key `keyval` (no modifiers) as `window` gets it from the display: its
// shortcuts, then the widget with the focus and up.
inline bool pressKey(Gtk::Window& window, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  // The key's code on the display's keyboard too: the toolkit's key bindings (Tab moving the
  // focus, among them) are matched by it.
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  const bool handled = gtk_widget_event(GTK_WIDGET(window.gobj()), event);
  gdk_event_free(event);
  return handled;
}

// The pixels of `widget` drawn as it is now (ARGB, its allocation's size).
inline std::vector<unsigned char> drawnPixels(Gtk::Widget& widget) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                             widget.get_allocated_height());
  {
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(widget.gobj(), cr->cobj());
  }
  surface->flush();
  const unsigned char* data = surface->get_data();
  return {data, data + static_cast<std::size_t>(surface->get_stride()) * surface->get_height()};
}

}  // namespace app::testing
