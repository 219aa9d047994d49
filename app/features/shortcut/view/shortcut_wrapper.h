// The view element that binds the app-wide shortcuts over its child: Ctrl+Q quits through the
// window service; Ctrl+V or Meta+V opens the add-profile sheet with the clipboard's text (when the
// root navigator is on screen); Select activates the focused control. The keys are taken at the
// main window before its focused control sees them, except the paste keys while a text field has
// the focus, which keep their own paste. Main loop thread only; what it is given must outlive it.
#pragma once

#include <gtkmm/eventbox.h>

#include <functional>
#include <optional>
#include <string>

#include "app/features/shortcut/model/shortcut_bindings.h"
#include "app/features/window/notifier/window_notifier.h"

namespace app::features::shortcut {

// Where a pasted profile link goes: the root navigator and its add-profile route.
class ProfileLinkTarget {
 public:
  virtual ~ProfileLinkTarget() = default;
  // Whether the root navigator is on screen.
  virtual bool isMounted() const = 0;
  // Pushes the add-profile route with its "url" set to `url` (which may be empty).
  virtual void pushAddProfile(const std::string& url) = 0;
};

// Reads the clipboard's plain text; the callback receives none when it holds no text.
using ClipboardReader = std::function<void(std::function<void(std::optional<std::string>)>)>;

// The actions behind the intents, without widgets.
class ShortcutActions {
 public:
  ShortcutActions(window::WindowNotifier& window, ProfileLinkTarget* links,
                  ClipboardReader clipboard)
      : window_(window), links_(links), clipboard_(std::move(clipboard)) {}

  tk::Future<void> quit() { return window_.quit(); }
  // Does nothing when there is no root navigator on screen.
  void paste();

 private:
  window::WindowNotifier& window_;
  ProfileLinkTarget* links_;
  ClipboardReader clipboard_;
};

class ShortcutWrapper final : public Gtk::EventBox {
 public:
  ShortcutWrapper(ShortcutActions actions, Gtk::Widget& child);
  ~ShortcutWrapper() override;

  // Runs the intent of a key press; answers whether the press was taken.
  bool handleKey(guint keyval, GdkModifierType state);

 private:
  void attach();
  ShortcutActions actions_;
  Gtk::Window* window_ = nullptr;
  sigc::connection keyPress_;
};

}  // namespace app::features::shortcut
