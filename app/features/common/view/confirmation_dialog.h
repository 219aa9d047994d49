// The confirmation dialog: an optional icon above the title, the message, and the buttons OK
// (answers true) and Cancel (answers false), with GTK's own translated labels. Closing it any
// other way (Escape, the window's close button) answers false.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

namespace app::features::common {

class ConfirmationDialog : public Gtk::Dialog {
 public:
  ConfirmationDialog(Gtk::Window* parent, const std::string& title, const std::string& message,
                     const std::optional<std::string>& icon = std::nullopt);

  // The answer a dialog response stands for.
  static bool answerOf(int response) { return response == Gtk::RESPONSE_OK; }

  Gtk::Button* okButton() { return ok_; }
  Gtk::Button* cancelButton() { return cancel_; }
  const Gtk::Label& titleLabel() const { return title_; }
  const Gtk::Label& messageLabel() const { return message_; }
  bool hasIcon() const { return icon_.get_parent() != nullptr; }

 private:
  Gtk::Image icon_;
  Gtk::Label title_;
  Gtk::Label message_;
  Gtk::Button* ok_ = nullptr;
  Gtk::Button* cancel_ = nullptr;
};

// Shows the dialog and calls `done` with the answer once, when it closes; the dialog then
// deletes itself. Answers the open dialog (valid until `done` has been called).
ConfirmationDialog* showConfirmationDialog(Gtk::Window* parent, const std::string& title,
                                           const std::string& message,
                                           const std::optional<std::string>& icon,
                                           std::function<void(bool)> done);

}  // namespace app::features::common
