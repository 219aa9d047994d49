// The window's layer of user messages over its content: the installed board's toasts in a column
// at the bottom centre, each drawn as its kind (its icon, or the kind's own, and the kind's word
// as the name a screen reader gives it), and the board's front error dialog as a modal dialog of
// the window (title, message, OK); OK takes it off the board and the next one shows. Draws the
// board only. Main loop thread only; the board must outlive the layer.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/core/notification/message_board.h"
#include "toolkit/async/task_scope.h"

namespace app::core::notification {

class MessageLayer final : public Gtk::Overlay {
 public:
  // The word a screen reader says for a toast of each kind, in the language shown.
  using KindName = std::function<std::string(AlertType)>;

  // Without `kindName` the kinds are named in English.
  MessageLayer(MessageBoard& board, Gtk::Widget& content, KindName kindName = {});
  ~MessageLayer() override;

  // The column of toast labels (named "message_toasts") and the dialog on screen, if any.
  Gtk::Box& toasts() { return toasts_; }
  Gtk::Dialog* dialog() { return dialog_.get(); }

 private:
  void sync();
  void syncDialog();

  MessageBoard& board_;
  KindName kindName_;
  int listener_;
  Gtk::Box toasts_{Gtk::ORIENTATION_VERTICAL, 8};
  std::unique_ptr<Gtk::Dialog> dialog_;
  std::uint64_t dialogId_ = 0;
  tk::TaskScope scope_;
};

}  // namespace app::core::notification
