// The answers of the closing dialog: Exit or Hide, each storing itself as the close action first
// when "Remember my choice" is ticked. Kept apart from the dialog's widgets so that the rules can
// be followed without a display. Main loop thread only.
#pragma once

#include <functional>
#include <optional>

#include "app/features/window/notifier/close_request_handler.h"

namespace app::features::window {

class WindowClosingChoice {
 public:
  WindowClosingChoice(WindowNotifier& window, ActionAtCloseNotifier& actionAtClose)
      : window_(window), actionAtClose_(actionAtClose) {}

  bool remember() const { return remember_; }
  void toggleRemember() { remember_ = !remember_; }
  // The tick box's report; none keeps the flag as it is.
  void setRemember(std::optional<bool> value) { remember_ = value.value_or(remember_); }

  // Stores `exit` when remembering, closes the dialog, then starts quitting without waiting.
  void exit(const std::function<void()>& closeDialog);
  // Stores `hide` when remembering, closes the dialog, then hides the window; completes once it
  // is hidden.
  tk::Future<void> hide(const std::function<void()>& closeDialog);

 private:
  WindowNotifier& window_;
  ActionAtCloseNotifier& actionAtClose_;
  bool remember_ = false;
};

}  // namespace app::features::window
