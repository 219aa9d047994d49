// What a request to close the window does: quit when the navigation shell is not on screen (there
// is nothing to show a dialog over), otherwise follow the preference "action_at_close" — hide,
// quit, or ask with the closing dialog, never more than one dialog at a time. Main loop thread
// only; everything it is given must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/core/preferences/general_preferences.h"
#include "app/features/window/notifier/window_notifier.h"
#include "toolkit/async/future.h"

namespace app::features::window {

using ActionAtCloseNotifier =
    core::preferences::PreferencesNotifier<core::preferences::ActionsAtClosing, std::string>;

// Shows the closing dialog; the future completes once the dialog is gone, by one of its buttons
// (which act by themselves) or by being dismissed.
class ClosingDialogPresenter {
 public:
  virtual ~ClosingDialogPresenter() = default;
  virtual tk::Future<void> show() = 0;
};

class CloseRequestHandler {
 public:
  // `shellMounted` tells whether the navigation shell is on screen; empty means it never is.
  CloseRequestHandler(WindowNotifier& window, ActionAtCloseNotifier& actionAtClose,
                      ClosingDialogPresenter& dialog, std::function<bool()> shellMounted);

  tk::Future<void> onWindowClose();
  bool dialogOpen() const { return *dialogOpen_; }

 private:
  WindowNotifier& window_;
  ActionAtCloseNotifier& actionAtClose_;
  ClosingDialogPresenter& dialog_;
  std::function<bool()> shellMounted_;
  // Shared with a pending dialog's completion, which may come after this handler is gone (Exit
  // quits, and quitting destroys the window and the views in it).
  std::shared_ptr<bool> dialogOpen_ = std::make_shared<bool>(false);
};

}  // namespace app::features::window
