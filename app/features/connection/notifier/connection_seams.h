// The connection as the tray and the quit path reach it: the tray's status and its
// Connect/Disconnect item, and quitting's abort and engine stop. Until `attach` (once the core
// bridge is ready) the status is unknown and the operations do nothing, so nothing builds the
// connection notifier before the core can be set up. The container must outlive this object.
// Main loop thread only.
#pragma once

#include <functional>
#include <map>

#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/system_tray/data/tray_ports.h"
#include "app/features/window/data/window_ports.h"
#include "toolkit/state/container.h"

namespace app::features::connection {

// The tray's view of a connection state; none while it loads.
std::optional<system_tray::TrayConnectionStatus> trayStatusOf(const ConnectionState& state);

class ConnectionSeams final : public system_tray::TrayConnection, public window::QuitConnection {
 public:
  explicit ConnectionSeams(tk::state::Container& container) : container_(container) {}

  // Builds the connection notifier and follows it from now on.
  void attach();
  bool attached() const { return subscription_.active(); }

  std::optional<system_tray::TrayConnectionStatus> status() const override;
  tk::Future<void> toggleConnection() override;
  int addListener(std::function<void()> changed) override;
  void removeListener(int handle) override;

  tk::Future<window::QuitStepOutcome> abortConnection() override;
  // Stops the engine when it may still run (which puts the system proxy back), whatever the
  // throttle or the action lock says.
  tk::Future<window::QuitStepOutcome> restoreSystemProxy() override;

 private:
  tk::state::Container& container_;
  tk::Subscription subscription_;
  std::map<int, std::function<void()>> listeners_;
  int next_ = 0;
};

}  // namespace app::features::connection
