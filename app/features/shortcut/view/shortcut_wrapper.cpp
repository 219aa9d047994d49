#include "app/features/shortcut/view/shortcut_wrapper.h"

#include <gtkmm/editable.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include "app/core/logger/logger.h"

namespace app::features::shortcut {
namespace {

void logUncaught(std::exception_ptr e) {
  core::logger::Logger::app().error("Uncaught error: " + core::logger::describeError(e), e);
}

bool textFieldFocused(Gtk::Window* window) {
  Gtk::Widget* focus = window != nullptr ? window->get_focus() : nullptr;
  if (focus == nullptr) return false;
  return GTK_IS_EDITABLE(focus->gobj()) || GTK_IS_TEXT_VIEW(focus->gobj());
}

}  // namespace

void ShortcutActions::paste() {
  if (links_ == nullptr || !links_->isMounted() || !clipboard_) return;
  ProfileLinkTarget* links = links_;
  clipboard_([links](std::optional<std::string> text) {
    // The navigator may have gone while the clipboard was read.
    if (!links->isMounted()) return;
    try {
      links->pushAddProfile(text.value_or(""));
    } catch (...) {
      logUncaught(std::current_exception());
    }
  });
}

ShortcutWrapper::ShortcutWrapper(ShortcutActions actions, Gtk::Widget& child)
    : actions_(std::move(actions)) {
  set_visible_window(false);
  set_hexpand(true);
  set_vexpand(true);
  add(child);
  signal_hierarchy_changed().connect([this](Gtk::Widget*) { attach(); });
  attach();
}

ShortcutWrapper::~ShortcutWrapper() { keyPress_.disconnect(); }

void ShortcutWrapper::attach() {
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (top == window_) return;
  keyPress_.disconnect();
  window_ = top;
  if (window_ == nullptr) return;
  // Before the window's own handling, so the bindings cover the whole view.
  keyPress_ = window_->signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        GdkModifierType state = static_cast<GdkModifierType>(event->state);
        gdk_keymap_add_virtual_modifiers(
            gdk_keymap_get_for_display(gdk_window_get_display(event->window)), &state);
        return handleKey(event->keyval, state);
      },
      false);
}

bool ShortcutWrapper::handleKey(guint keyval, GdkModifierType state) {
  auto intent = matchShortcut(keyval, state);
  if (!intent) return false;
  if (std::holds_alternative<QuitAppIntent>(*intent)) {
    actions_.quit().catchError([](std::exception_ptr e) { logUncaught(e); });
    return true;
  }
  if (std::holds_alternative<PasteIntent>(*intent)) {
    if (textFieldFocused(window_)) return false;
    actions_.paste();
    return true;
  }
  // Select: the focused control's own activation.
  return window_ != nullptr && window_->activate_focus();
}

}  // namespace app::features::shortcut
