/*
 * Turns presses on the tray icon into calls on the window service and the tray, and logs a failure
 * of either because a press has no caller to return it to.
 */
#include "app/features/system_tray/view/tray_wrapper.h"

#include "app/core/logger/logger.h"

namespace app::features::system_tray {

TrayWrapper::TrayWrapper(std::shared_ptr<tk::plugins::Tray> tray, window::WindowNotifier& window,
                         Gtk::Widget& child)
    : tray_(std::move(tray)), window_(window) {
  set_visible_window(false);
  set_hexpand(true);
  set_vexpand(true);
  add(child);
  // Comes last, when the members the handlers use are already set.
  tray_->addListener(this);
}

TrayWrapper::~TrayWrapper() { tray_->removeListener(this); }

void TrayWrapper::onTrayIconPrimaryPress() {
  window_.open(true).catchError([](std::exception_ptr e) {
    core::logger::Logger::app().error("Uncaught error: " + core::logger::describeError(e), e);
  });
}

void TrayWrapper::onTrayIconSecondaryPress() {
  if (auto shown = tray_->popUpContextMenu(); !shown) {
    core::logger::Logger::app().error("Uncaught error: " + shown.error());
  }
}

}  // namespace app::features::system_tray
