// The desktop integration of the app, put together over the runner's plug-ins: the window
// service, the closing dialog, the tray service, launch at login, and the view wrappers that
// connect them to the root view (window close action, tray icon presses, app-wide shortcuts).
// Created once by start-up and kept for the process. Main loop thread only.
//
// The services of other layers that quitting and the tray reach (the account clean-up, the
// connection, the service-mode setting) come in as `DesktopSeams`; a seam left empty is skipped
// (quitting) or shown as unavailable (the tray).
#pragma once

#include <functional>
#include <memory>

#include "app/core/app_info/app_info.h"
#include "app/core/localization/locale_preferences.h"
#include "app/core/notification/message_board.h"
#include "app/core/preferences/general_preferences.h"
#include "app/features/auto_start/notifier/auto_start_notifier.h"
#include "app/features/shortcut/view/shortcut_wrapper.h"
#include "app/features/system_tray/notifier/system_tray_notifier.h"
#include "app/features/window/view/window_closing_dialog.h"
#include "app/features/window/notifier/window_notifier.h"
#include "toolkit/plugins/gtk_integration/gtk_integration.h"
#include "toolkit/uiengine/app_entry.h"

namespace app::startup {

struct DesktopSeams {
  features::window::AppCloseHandler* account = nullptr;
  features::window::QuitConnection* quitConnection = nullptr;
  features::system_tray::TrayConnection* trayConnection = nullptr;
  features::system_tray::ServiceModeSetting* serviceMode = nullptr;
  // The clock of the message toasts; none: the system clock.
  tk::Clock* clock = nullptr;
};

// What the root view tells the wrappers about itself.
struct RootViewHooks {
  // Whether the navigation shell is on screen; empty: it never is, so closing quits.
  std::function<bool()> shellMounted;
  // The root navigator for pasted profile links; none: pasting does nothing.
  features::shortcut::ProfileLinkTarget* profileLinks = nullptr;
};

class DesktopServices {
 public:
  // Fails when the runner registered no window manager. The store, the locale and the host must
  // outlive this.
  DesktopServices(tk::uiengine::AppHost& host, core::preferences::Store& store,
                  core::localization::LocalePreferences& locale,
                  const core::app_info::AppInfoEntity& appInfo, DesktopSeams seams = {});
  ~DesktopServices();

  features::window::WindowNotifier& window() { return *window_; }
  features::auto_start::AutoStartNotifier& autoStart() { return *autoStart_; }
  // The tray service's first build; fails when the runner registered no tray.
  tk::Future<void> buildTray();
  core::preferences::GeneralPreferences& generalPreferences() { return general_; }
  const core::localization::Translations& translations() const { return translations_.get(); }

  // The board the app's error messages go to while this lives; the wrapped view shows it.
  core::notification::MessageBoard& messages() { return messages_; }

  // Wraps the root view: window close action, then tray presses, then the shortcuts, then the
  // layer of error toasts and dialogs.
  Gtk::Widget& wrap(Gtk::Widget& rootView, RootViewHooks hooks = {});

 private:
  void rebuildTray();
  // A request to end the program (SIGTERM, SIGINT) quits as the tray's Quit does, so the
  // connection stops and the desktop's proxy settings are restored; a second request meanwhile
  // is ignored.
  static int onStopRequest(void* self);

  tk::uiengine::AppHost& host_;
  core::localization::LocalePreferences& locale_;
  DesktopSeams seams_;
  std::shared_ptr<tk::plugins::WindowManager> windowManager_;
  std::shared_ptr<tk::plugins::Tray> tray_;
  std::shared_ptr<tk::plugins::DesktopIntegration> desktop_;
  core::preferences::GeneralPreferences general_;
  core::localization::CurrentTranslations translations_;
  core::notification::MessageBoard messages_;
  core::notification::MessageBoard::Installation messagesInstalled_{messages_};
  std::unique_ptr<features::window::AppExit> exit_;
  std::unique_ptr<features::window::WindowNotifier> window_;
  std::unique_ptr<features::window::GtkClosingDialogPresenter> dialog_;
  std::unique_ptr<features::system_tray::SystemTrayNotifier> trayService_;
  std::unique_ptr<features::auto_start::XdgAutostartEntry> launchAtLogin_;
  std::unique_ptr<features::auto_start::AutoStartNotifier> autoStart_;
  int localeListener_ = -1;
  int connectionListener_ = -1;
  int serviceModeListener_ = -1;
  unsigned stopSources_[2] = {0, 0};
  bool quitting_ = false;
};

}  // namespace app::startup
