// The desktop clipboard of the profiles sheet: GTK's default clipboard, written on the main loop.
#include <gtkmm.h>

#include "app/features/profile/notifier/profiles_overview_notifier.h"

namespace app::features::profile::overview {

ClipboardWriter desktopClipboard() {
  return [](const std::string& text) {
    if (auto clipboard = Gtk::Clipboard::get()) {
      clipboard->set_text(text);
    }
    return tk::makeReadyFuture();
  };
}

}  // namespace app::features::profile::overview
