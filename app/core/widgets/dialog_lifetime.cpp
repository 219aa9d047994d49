#include "app/core/widgets/dialog_lifetime.h"

#include <glibmm/main.h>

#include <memory>

namespace app::core::widgets {

void deleteLater(Gtk::Window* dialog, std::function<void()> then) {
  dialog->hide();
  Glib::signal_idle().connect_once([dialog, then = std::move(then)] {
    delete dialog;
    if (then) then();
  });
}

void deleteOnResponse(Gtk::Dialog* dialog, std::function<void(int)> answered) {
  auto done = std::make_shared<bool>(false);
  dialog->signal_response().connect([dialog, done, answered = std::move(answered)](int response) {
    if (*done) return;
    *done = true;
    deleteLater(dialog);
    if (answered) answered(response);
  });
}

}  // namespace app::core::widgets
