// The root view: hosts the app's router and draws its stack of pages. Pages of the shell navigator
// are shown one at a time inside the adaptive navigation shell; pages of the root navigator (the
// intro, the sheets and dialogs above the shell, the error page) are layered above it, the last on
// top. The view follows the router's changes, the locale and the shell's width band, redrawing on
// the next turn of the main loop after a change.
//
// The services must outlive the view. Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_info/app_info.h"
#include "app/core/localization/locale_preferences.h"
#include "app/core/logger/logger.h"
#include "app/core/navigation/root_scaffold.h"
#include "app/core/preferences/general_preferences.h"
#include "app/core/router/app_router.h"
#include "app/features/about/view/about_page.h"
#include "app/features/app/view/adaptive_root_scaffold.h"
#include "app/features/app/view/screen_pages.h"
#include "app/features/app_update/notifier/app_update_notifier.h"
#include "app/features/auth/view/client_login_page.h"
#include "app/features/home/view/home_page.h"
#include "app/features/intro/view/intro_page.h"
#include "app/features/log/view/logs_overview_page.h"
#include "app/features/profile/view/profile_pages.h"
#include "app/features/settings/view/settings_overview_page.h"

namespace app::features::app {

// What the app's screens are given (PageServices), and what the app itself reads.
struct AppServices : PageServices {
  core::preferences::GeneralPreferences* general = nullptr;
  core::localization::LocalePreferences* locale = nullptr;
  core::router::DeepLinkNotifier* deepLinks = nullptr;
  // The app information; nothing while it is not (or could not be) loaded.
  std::optional<core::app_info::AppInfoEntity> appInfo;
};

class App : public core::logger::PresLogger {
 public:
  explicit App(AppServices services);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The view's root widget (owned by the view), to be placed in the window.
  Gtk::Widget& widget() { return root_; }

  tk::router::Router& router() { return router_->router(); }
  core::navigation::RootScaffold& rootScaffold() { return rootScaffold_; }
  // The shell while a page of it is shown, else nullptr.
  AdaptiveRootScaffold* scaffold() { return scaffold_.get(); }

  // Redraws now instead of on the next turn of the main loop.
  void renderNow();

 private:
  void scheduleRender();
  void render();
  // What the routed pages are built with.
  PageServices pageServices();
  // Shows `page` inside the navigation shell, made on first use, as the base of the view.
  void showShell(Gtk::Widget& page, const core::localization::Translations& t);
  std::optional<std::string> versionLabel() const;
  void layoutChanged();

  AppServices services_;
  core::localization::CurrentTranslations translations_;
  int localeListener_ = -1;
  std::unique_ptr<core::router::AppRouter> router_;
  tk::router::Listenable::ListenerId routerListener_ = 0;
  core::navigation::RootScaffold rootScaffold_;
  sigc::connection keyConnection_;
  std::optional<NavigationLayout> loggedLayout_;

  Gtk::Overlay root_;
  Gtk::Box base_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<AdaptiveRootScaffold> scaffold_;
  // The pages drawn so far, by the stack entry, route and location they show.
  std::map<std::string, std::unique_ptr<Gtk::Widget>> pages_;
  std::vector<Gtk::Widget*> layers_;
  Gtk::Widget* baseChild_ = nullptr;
  sigc::connection pendingRender_;
  bool rebuildAll_ = false;
  // Signs the account out when the root view goes (the quit path may have done so already).
  std::unique_ptr<auth::ClientModeWrapper> clientMode_;
};

}  // namespace app::features::app
