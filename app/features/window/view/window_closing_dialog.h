// The closing dialog: "Hide or Exit the application?" with a "Remember my choice" row and the
// buttons Exit and Hide, which act by themselves (`WindowClosingChoice`). Dismissing it (Escape,
// the dialog's own close) changes nothing. Its texts follow a change of language while it is
// open. `GtkClosingDialogPresenter` shows one over the main window and tells when it is gone.
#pragma once

#include <gtkmm/checkbutton.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>

#include <functional>
#include <memory>

#include "app/core/localization/locale_preferences.h"
#include "app/features/window/notifier/close_request_handler.h"
#include "app/features/window/model/window_closing_choice.h"

namespace app::features::window {

// Where the desktop views read their texts: the current root, and the locale it follows.
struct TranslationsSource {
  std::function<const core::localization::Translations&()> current;
  core::localization::LocalePreferences* changes = nullptr;  // none: the language never changes
};

class WindowClosingDialog final : public Gtk::MessageDialog {
 public:
  enum Response { kExit = 1, kHide = 2 };

  WindowClosingDialog(Gtk::Window* parent, TranslationsSource texts);
  ~WindowClosingDialog() override;

  bool remember() const { return remember_.get_active(); }
  // Sets the texts from the current translations.
  void relabel();

 private:
  TranslationsSource texts_;
  int localeListener_ = -1;
  Gtk::EventBox row_;
  Gtk::Box rowBox_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::CheckButton remember_;
  Gtk::Label rememberLabel_;
};

class GtkClosingDialogPresenter final : public ClosingDialogPresenter {
 public:
  // `parent` answers the window to show the dialog over (none: a dialog of its own).
  GtkClosingDialogPresenter(std::function<Gtk::Window*()> parent, WindowNotifier& window,
                            ActionAtCloseNotifier& actionAtClose, TranslationsSource texts);
  ~GtkClosingDialogPresenter() override;

  tk::Future<void> show() override;
  // The dialog on screen, if any (tests drive it through this).
  WindowClosingDialog* dialog() const { return dialog_.get(); }

 private:
  void finish(const tk::Promise<void>& done);

  std::function<Gtk::Window*()> parent_;
  WindowNotifier& window_;
  ActionAtCloseNotifier& actionAtClose_;
  TranslationsSource texts_;
  std::unique_ptr<WindowClosingDialog> dialog_;
};

}  // namespace app::features::window
