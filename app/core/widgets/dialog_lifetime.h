// The lifetime of a dialog made with `new` that nobody holds: it answers once, then hides and is
// deleted when the main loop is next idle, never inside the signal handler that is running when
// it is answered (GTK is still using it there). Main thread only.
#pragma once

#include <gtkmm/dialog.h>

#include <functional>

namespace app::core::widgets {

// Hides `dialog` and deletes it once the main loop is idle; `then` runs after the delete.
void deleteLater(Gtk::Window* dialog, std::function<void()> then = {});

// `dialog`'s first response calls `answered` (when set) with the response id after the dialog is
// hidden, and deletes the dialog later; responses after the first do nothing.
void deleteOnResponse(Gtk::Dialog* dialog, std::function<void(int)> answered = {});

}  // namespace app::core::widgets
