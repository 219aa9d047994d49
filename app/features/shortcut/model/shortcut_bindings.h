// The app-wide key bindings: Ctrl+Q quits, Ctrl+V or Meta+V pastes a profile link, the Select key
// activates the focused control. A binding holds only when exactly its modifiers are held; Num
// Lock and Caps Lock do not count. Pure logic over GDK key values, usable without a display.
#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <variant>

namespace app::features::shortcut {

struct QuitAppIntent {
  friend bool operator==(QuitAppIntent, QuitAppIntent) { return true; }
};
struct PasteIntent {
  friend bool operator==(PasteIntent, PasteIntent) { return true; }
};
// The toolkit's standard activation of the focused control.
struct ActivateIntent {
  friend bool operator==(ActivateIntent, ActivateIntent) { return true; }
};
using ShortcutIntent = std::variant<QuitAppIntent, PasteIntent, ActivateIntent>;

// The intent a key press stands for, if any. `state` is the event's modifier state with GDK's
// virtual modifiers (Super, Meta) added.
std::optional<ShortcutIntent> matchShortcut(guint keyval, GdkModifierType state);

}  // namespace app::features::shortcut
