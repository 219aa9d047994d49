#include "app/features/window/model/window_closing_choice.h"

namespace app::features::window {

using core::preferences::ActionsAtClosing;

void WindowClosingChoice::exit(const std::function<void()>& closeDialog) {
  // The write's outcome is not looked at; a failed write leaves the preference as it was.
  if (remember_) actionAtClose_.update(ActionsAtClosing::exit);
  if (closeDialog) closeDialog();
  window_.quit();
}

tk::Future<void> WindowClosingChoice::hide(const std::function<void()>& closeDialog) {
  if (remember_) actionAtClose_.update(ActionsAtClosing::hide);
  if (closeDialog) closeDialog();
  return window_.close();
}

}  // namespace app::features::window
