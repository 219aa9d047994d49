// The window's layer of user messages over its content: the installed board's error toasts in a
// column at the bottom centre, and the board's front error dialog as a modal dialog of the
// window (title, message, OK); OK takes it off the board and the next one shows. Draws the board
// only. Main loop thread only; the board must outlive the layer.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <memory>

#include "app/core/notification/message_board.h"
#include "toolkit/async/task_scope.h"

namespace app::core::notification {

class MessageLayer final : public Gtk::Overlay {
 public:
  MessageLayer(MessageBoard& board, Gtk::Widget& content);
  ~MessageLayer() override;

  // The column of toast labels (named "message_toasts") and the dialog on screen, if any.
  Gtk::Box& toasts() { return toasts_; }
  Gtk::Dialog* dialog() { return dialog_.get(); }

 private:
  void sync();
  void syncDialog();

  MessageBoard& board_;
  int listener_;
  Gtk::Box toasts_{Gtk::ORIENTATION_VERTICAL, 8};
  std::unique_ptr<Gtk::Dialog> dialog_;
  std::uint64_t dialogId_ = 0;
  tk::TaskScope scope_;
};

}  // namespace app::core::notification
