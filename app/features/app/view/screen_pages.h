// The widgets of the routed pages and the shell's destinations. Each screen shows its feature's
// page when the start-up supplied that feature's services; without them (tests of the shell
// alone) a route shows a plain page naming its screen (by its translated title), in the form its
// page kind asks for: a shell page with its app bar, a full-screen dialog page, or a bottom
// sheet. A location that matches no route gets an error page with the way back to Home. Main
// thread only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/core/navigation/page_context.h"
#include "app/core/router/route_table.h"
#include "app/features/about/view/about_page.h"
#include "app/features/app/view/adaptive_root_scaffold.h"
#include "app/features/app_update/notifier/app_update_notifier.h"
#include "app/features/auth/notifier/account_session.h"
#include "app/features/home/view/home_page.h"
#include "app/features/intro/view/intro_page.h"
#include "app/features/log/view/logs_overview_page.h"
#include "app/features/product/data/product_repository.h"
#include "app/features/profile/view/profile_pages.h"
#include "app/features/settings/view/settings_overview_page.h"

namespace app::features::app {

using core::localization::Translations;

// The four destinations of the shell, in the order of the tabs.
std::vector<Destination> shellDestinations(const Translations& t);

// The title that names a screen.
std::string screenTitle(core::router::Screen screen, const Translations& t);

// The account screens (login, account, store); without a session their routes keep the plain
// pages, and so does the store's without its data.
struct AccountPagesServices {
  auth::AccountSession* session = nullptr;
  product::ProductRepository* products = nullptr;      // the store's data over the session
  std::function<bool(const std::string& url)> launch;  // opens a web address in the browser
  std::string webHost;
};

struct PageServices {
  // The profile screens; without a container their routes keep the plain pages.
  profile::ProfilePagesServices profiles;
  // The home page; without a container the route keeps its plain page.
  home::HomePageServices home;
  // The logs and about pages; without a container their routes keep the plain pages.
  log::LogsPageServices logs;
  about::AboutPageServices about;
  // The intro page; without its controller the intro keeps the plain page.
  intro::IntroPageServices intro;
  AccountPagesServices account;
  // The options page and the quick-settings sheet (the core options' providers); without it they
  // keep the plain pages.
  tk::state::Container* options = nullptr;
  // The settings page; without its services it keeps the plain page.
  settings::SettingsPageServices settings;
  // The update check, for the about page; none: no update check in this run.
  app_update::AppUpdateNotifier* appUpdate = nullptr;
  // The proxies screen's providers (with `proxyRepositoryProvider`); none keeps the plain page.
  tk::state::Container* proxies = nullptr;
};

// The widget of one page of the router's stack; `page.route` is nullptr for the error page.
std::unique_ptr<Gtk::Widget> buildPage(const tk::router::Page& page,
                                       const core::navigation::PageContext& context,
                                       const Translations& t, const PageServices& services);

}  // namespace app::features::app
