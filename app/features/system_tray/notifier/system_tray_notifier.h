// The tray service: chooses the tray icon from the connection status and sends the context menu
// (Dashboard, connect/disconnect, the service modes, Quit) built from the status, the service mode
// and the current language. It remembers the icon and the menu it last sent, so a rebuild that
// changes nothing visible sends nothing, and the icon is touched only when its status changes.
// Lives for the process; main loop thread only; everything it is given must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/features/system_tray/data/tray_ports.h"
#include "app/features/window/notifier/window_notifier.h"
#include "toolkit/plugins/tray/tray.h"

namespace app::features::system_tray {

// The three icons a connection status maps to.
enum class TrayIconStatus { disconnected, connected, disconnecting };

// The icon asset of a status; the plain disconnected icon has a dark-appearance variant.
std::string trayIconAsset(TrayIconStatus status, bool darkAppearance);
// Disconnected without a failure, Connected, and everything else (on its way, or failed).
TrayIconStatus trayIconStatusOf(const TrayConnectionStatus& status);

struct SystemTrayPorts {
  tk::plugins::Tray* tray = nullptr;          // required
  window::WindowNotifier* window = nullptr;   // required
  TrayConnection* connection = nullptr;       // none: shown as disconnected
  ServiceModeSetting* serviceMode = nullptr;  // none: no mode is ticked
  std::function<const core::localization::Translations&()> translations;  // required
  std::function<bool()> darkAppearance;                                   // none: light
};

class SystemTrayNotifier final : public core::logger::AppLogger {
 public:
  explicit SystemTrayNotifier(SystemTrayPorts ports);

  // Reads the inputs, sets the icon when its status changed and sends the menu when it changed.
  // Fails when the tray does not take the menu (which is then not sent again until it changes).
  tk::Future<void> build();
  // Sets the icon of `status`; a failure is ignored.
  void setIcon(TrayIconStatus status);

 private:
  std::vector<tk::plugins::TrayMenuItem> menu(const TrayConnectionStatus& status,
                                              const std::optional<std::string>& mode,
                                              const core::localization::Translations& t);
  void switchServiceMode(const std::string& name);

  SystemTrayPorts ports_;
  std::optional<TrayIconStatus> lastIconStatus_;
  std::optional<std::string> lastMenuKey_;
};

}  // namespace app::features::system_tray
