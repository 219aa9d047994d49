// The view element that answers presses on the tray icon where the tray host reports them: the
// primary press shows and focuses the window, the secondary one pops the menu up. It draws its
// child unchanged and is registered with the tray while it exists. Main loop thread only.
#pragma once

#include <gtkmm/eventbox.h>

#include <memory>

#include "app/features/window/notifier/window_notifier.h"
#include "toolkit/plugins/tray/tray.h"

namespace app::features::system_tray {

class TrayWrapper final : public Gtk::EventBox, public tk::plugins::TrayListener {
 public:
  TrayWrapper(std::shared_ptr<tk::plugins::Tray> tray, window::WindowNotifier& window,
              Gtk::Widget& child);
  ~TrayWrapper() override;

  void onTrayIconPrimaryPress() override;
  void onTrayIconSecondaryPress() override;

 private:
  std::shared_ptr<tk::plugins::Tray> tray_;
  window::WindowNotifier& window_;
};

}  // namespace app::features::system_tray
