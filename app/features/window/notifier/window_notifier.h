// The window service: sizes the app's one window, shows and hides it, and quits the app in a
// fixed order (account clean-up, connection abort and proxy restore, tray icon, window). Hiding
// leaves the app running with its tray icon; only `quit` ends it. Lives for the process; main
// loop thread only. The plug-ins and ports it is given must outlive it.
#pragma once

#include "app/core/logger/logger.h"
#include "app/features/window/data/window_ports.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"
#include "toolkit/plugins/tray/tray.h"
#include "toolkit/plugins/window_manager/window_manager.h"

namespace app::features::window {

inline constexpr tk::plugins::Size kWindowSize{868, 608};
inline constexpr tk::plugins::Size kMinimumWindowSize{368, 568};
// How long quitting waits for the connection abort, and for the proxy settings to be restored.
inline constexpr tk::Duration kQuitConnectionLimit = std::chrono::seconds(2);

struct WindowNotifierPorts {
  tk::plugins::WindowManager* window = nullptr;  // required
  tk::plugins::Tray* tray = nullptr;             // none: there is no icon to remove
  AppCloseHandler* account = nullptr;            // none: no account clean-up
  QuitConnection* connection = nullptr;          // none: no connection to abort
  AppExit* exit = nullptr;                       // none: nothing beyond destroying the window
  tk::Clock* clock = &tk::Clock::system();
};

class WindowNotifier final : public core::logger::AppLogger {
 public:
  explicit WindowNotifier(WindowNotifierPorts ports);

  // Initialises the window control and sets the minimum size, then the size. It neither titles,
  // centres nor shows the window.
  tk::Future<void> build();
  // Shows the window (restoring it when minimised), then gives it the keyboard focus if asked.
  tk::Future<void> open(bool focus = true);
  // Hides the window; the app, its connection and its tray icon keep running.
  tk::Future<void> close();
  // Ends the app. The account and connection steps are bounded and their failures only logged;
  // a failure to remove the tray icon is logged too and the window is destroyed all the same, so
  // quitting always ends the app.
  tk::Future<void> quit();

 private:
  WindowNotifierPorts ports_;
};

}  // namespace app::features::window
