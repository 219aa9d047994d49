#include "app/core/router/route_table.h"

#include <any>

namespace app::core::router {
namespace {

using tk::router::goRoute;
using tk::router::Route;

Route page(std::string path, std::string name, Screen screen, PageKind kind,
           std::vector<Route> children = {}) {
  return goRoute(std::move(path), std::move(name), std::move(children), RoutePage{screen, kind});
}

// A child of Home that opens above the shell.
Route aboveShell(std::string path, std::string name, Screen screen, PageKind kind) {
  Route r = page(std::move(path), std::move(name), screen, kind);
  r.parentNavigatorKey = kRootNavigatorKey;
  return r;
}

}  // namespace

std::vector<Route> appRoutes() {
  using enum PageKind;
  return {
      tk::router::shellRoute(
          kShellNavigatorKey,
          {
              page("/", "Home", Screen::home, noTransition,
                   {
                       aboveShell("add", "Add Profile", Screen::addProfile, fixedBottomSheet),
                       aboveShell("profiles", "Profiles", Screen::profilesOverview,
                                  draggableBottomSheet),
                       aboveShell("profiles/new", "New Profile", Screen::newProfile,
                                  fullScreenDialog),
                       aboveShell("profiles/:id", "Profile Details", Screen::profileDetails,
                                  fullScreenDialog),
                       aboveShell("quick-settings", "Quick Settings", Screen::quickSettings,
                                  fixedBottomSheet),
                       aboveShell("client/login", "Client Login", Screen::clientLogin,
                                  fullScreenDialog),
                       aboveShell("client/account", "Client Account", Screen::clientAccount,
                                  fullScreenDialog),
                   }),
              page("/proxies", "Proxies", Screen::proxies, noTransition),
              page("/config-options", "Config Options", Screen::configOptions, noTransition),
              page("/settings", "Settings", Screen::settings, noTransition),
              page("/logs", "Logs", Screen::logsOverview, noTransition),
              page("/about", "About", Screen::about, noTransition),
              page("/store", "Product Store", Screen::productStore, noTransition),
          }),
      page("/intro", "Intro", Screen::intro, fullScreenDialog),
  };
}

const RoutePage* routePageOf(const Route* route) {
  if (route == nullptr) return nullptr;
  return std::any_cast<RoutePage>(&route->payload);
}

}  // namespace app::core::router
