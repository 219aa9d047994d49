// The start-up services on the desktop: the window through the window-manager plug-in, and the
// root view with the navigation shell as the window's content, wrapped by the desktop services
// (window close action, tray, shortcuts). They own the app's state container, whose providers
// (the core bridge among them) live as long as these services. The services of subsystems that
// are not part of this build yet (the profile repository, deep links beyond the empty first
// state) are `PendingService` seams: their steps run, are logged, and do nothing until those
// subsystems fill them.
#pragma once

#include <memory>

#include "app/core/bootstrap/bootstrap.h"
#include "app/core/router/deep_link_notifier.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/app/app.h"
#include "app/features/system_tray/config_service_mode_setting.h"
#include "app/features/window/desktop_services.h"
#include "toolkit/plugins/window_manager/window_manager.h"
#include "toolkit/state/container.h"
#include "toolkit/uiengine/view.h"

namespace app::core::bootstrap {

class DesktopStartupServices final : public StartupServices {
 public:
  explicit DesktopStartupServices(tk::uiengine::AppHost& host);

  tk::Future<void> createWindowController() override;
  void openWindow() override;
  tk::Future<void> createAutoStartService() override;
  tk::Future<void> createLogsRepository(const app_info::AppDirectoriesEntity& dirs) override;
  tk::Future<void> createProfileRepository() override { return pending(); }
  tk::Future<void> activeProfile() override { return pending(); }
  tk::Future<void> deepLinkService() override { return deepLinks_.build(); }
  tk::Future<void> initCoreBridge() override;
  tk::Future<void> createSystemTray() override;
  void runRootView() override;
  void showStartupFailure(const std::string& reason) override;

  // The sequence whose results (preferences, locale, app information) the root view reads; set
  // before the sequence starts, it must outlive these services.
  void setBootstrap(const Bootstrap* bootstrap) { bootstrap_ = bootstrap; }

  // The app's providers.
  tk::state::Container& container() { return container_; }

 private:
  // The seam of a service a later subsystem provides.
  static tk::Future<void> pending() { return tk::makeReadyFuture(); }
  // The app's providers, over the store the sequence loaded; made with the window controller.
  void createState();

  tk::uiengine::AppHost& host_;
  tk::state::Container container_;
  std::shared_ptr<tk::plugins::WindowManager> window_;
  const Bootstrap* bootstrap_ = nullptr;
  std::unique_ptr<tk::state::Container> state_;
  std::unique_ptr<features::system_tray::ConfigServiceModeSetting> serviceMode_;
  std::unique_ptr<features::window::DesktopServices> desktop_;
  router::DeepLinkNotifier deepLinks_;
  std::unique_ptr<theme::AppThemeService> theme_;
  std::unique_ptr<features::app::App> rootView_;
  std::unique_ptr<features::shortcut::ProfileLinkTarget> profileLinks_;
};

}  // namespace app::core::bootstrap
