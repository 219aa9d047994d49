// The start-up services on the desktop, the composition of the app: the window through the
// window-manager plug-in, the profile database and repository, the core bridge, and the root view
// with the navigation shell as the window's content, wrapped by the desktop services (window close
// action, tray, shortcuts). They own the app's one state container, made with the window
// controller over the loaded preferences; its providers (the core bridge, the options, the
// profiles) live as long as these services. Main loop thread only.
#pragma once

#include <memory>

#include "app/core/bootstrap/bootstrap.h"
#include "app/core/database/app_database.h"
#include "app/core/http_client/shared_http_client.h"
#include "app/core/router/deep_link_notifier.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/app/view/app.h"
#include "app/features/app_update/view/app_update_prompt.h"
#include "app/features/auth/notifier/account_session.h"
#include "app/features/connection/notifier/connection_seams.h"
#include "app/features/product/data/product_repository.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/system_tray/data/config_service_mode_setting.h"
#include "app/startup/desktop_services.h"
#include "app/startup/intro_services.h"
#include "app/startup/profile_screen_services.h"
#include "app/utils/uri_utils.h"
#include "toolkit/plugins/window_manager/window_manager.h"
#include "toolkit/state/container.h"
#include "toolkit/uiengine/view.h"

namespace app::startup {

class DesktopStartupServices final : public core::bootstrap::StartupServices {
 public:
  explicit DesktopStartupServices(tk::uiengine::AppHost& host);

  tk::Future<void> createWindowController() override;
  void openWindow() override;
  tk::Future<void> createAutoStartService() override;
  tk::Future<core::bootstrap::StepResult> createLogsRepository(
      const core::app_info::AppDirectoriesEntity& dirs) override;
  tk::Future<core::bootstrap::StepResult> createProfileRepository() override;
  // Waits for the first value of the active profile.
  tk::Future<core::bootstrap::StepResult> activeProfile() override;
  tk::Future<void> deepLinkService() override { return deepLinks_.build(); }
  tk::Future<void> initCoreBridge() override;
  tk::Future<void> createSystemTray() override;
  void runRootView() override;
  void showStartupFailure(const core::model::PresentationPair& reason) override;
  void refuseSecondInstance(const core::model::PresentationPair& reason) override;

  // The sequence whose results (preferences, locale, app information) the root view reads; set
  // before the sequence starts, it must outlive these services.
  void setBootstrap(const core::bootstrap::Bootstrap* bootstrap) { bootstrap_ = bootstrap; }

  // The app's providers (made with the window controller).
  tk::state::Container& container();

 private:
  // The app's providers, over the store the sequence loaded; made with the window controller.
  void createState();
  // What the home page needs of the rest of the app.
  features::home::HomePageServices homePageServices();
  // The profile screens' services (over the account session), made at their first use.
  ProfileScreenServices& profileScreens();
  // The account session over the loaded profile repository.
  void createAccountSession();
  // The update check over the shared HTTP client (before the root view, whose pages watch it),
  // then its prompt over the root view, which starts the automatic check 10 s later.
  void createUpdateCheck();
  void startUpdatePrompt();

  tk::uiengine::AppHost& host_;
  std::shared_ptr<tk::plugins::WindowManager> window_;
  const core::bootstrap::Bootstrap* bootstrap_ = nullptr;
  // Built by the profile-repository step; the container's providers read them from there on.
  std::unique_ptr<core::database::AppDatabase> database_;
  std::unique_ptr<features::profile::ProfileDataSource> profileStore_;
  std::unique_ptr<core::http_client::SharedHttpClient> httpClient_;
  std::shared_ptr<features::profile::ProfileRepository> profileRepository_;
  // The account, made with the profile repository; the quit path reaches it through
  // `accountClose_` from the window's first build on.
  features::auth::AccountAppClose accountClose_;
  std::unique_ptr<core::localization::Translations> accountTranslations_;
  std::unique_ptr<features::auth::ProvidedSessionConnection> sessionConnection_;
  std::unique_ptr<utils::GioUrlLauncher> urlLauncher_;
  std::unique_ptr<utils::UriUtils> uriUtils_;
  std::unique_ptr<tk::state::Container> container_;
  // The tray's and the quit path's connection; attached once the core bridge is ready.
  std::unique_ptr<features::connection::ConnectionSeams> connectionSeams_;
  std::unique_ptr<features::system_tray::ConfigServiceModeSetting> serviceMode_;
  std::unique_ptr<DesktopServices> desktop_;
  core::router::DeepLinkNotifier deepLinks_;
  std::unique_ptr<core::theme::AppThemeService> theme_;
  // The profile screens' services; the root view's pages use them.
  std::unique_ptr<ProfileScreenServices> profileScreens_;
  std::unique_ptr<IntroServices> intro_;
  std::shared_ptr<features::auth::AccountSession> accountSession_;
  // The store's data over the session; it goes before the session.
  std::unique_ptr<features::product::ProductRepository> storeRepository_;
  std::unique_ptr<features::app::App> rootView_;
  std::unique_ptr<features::shortcut::ProfileLinkTarget> profileLinks_;
  // The update check over the shared HTTP client, and its dialog over the root view.
  std::unique_ptr<features::app_update::AppUpdateRepositoryImpl> updateRepository_;
  std::unique_ptr<features::app_update::AppUpdateNotifier> appUpdate_;
  std::unique_ptr<features::app_update::AppUpdatePrompt> updatePrompt_;
};

}  // namespace app::startup
