// What a screen reader finds below a widget (header-only; tests only): the shown controls that
// the accessibility tree gives no name, each described by its widget name and type, so a test
// can say which one a user of a screen reader could not tell apart.
#pragma once

#include <atk/atk.h>
#include <gtkmm/button.h>
#include <gtkmm/container.h>
#include <gtkmm/entry.h>
#include <gtkmm/switch.h>
#include <gtkmm/widget.h>

#include <string>
#include <vector>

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
                       dynamic_cast<Gtk::Entry*>(&root) != nullptr;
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

}  // namespace app::testing
