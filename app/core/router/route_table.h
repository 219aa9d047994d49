// The app's route table: the navigation shell's route holding Home (with the sheets and dialogs
// that open above the shell as its children), the other main screens inside the shell, and the
// intro page beside it. Each go route carries a `RoutePage` saying which screen it shows and how;
// the root view turns that into widgets. Matching follows declaration order, so "profiles/new" is
// tried before "profiles/:id".
#pragma once

#include <string_view>
#include <vector>

#include "toolkit/router/route.h"
#include "toolkit/router/router.h"

namespace app::core::router {

// The root navigator: pages on it cover the whole window, the shell included.
inline constexpr char kRootNavigatorKey[] = "root";
// The navigator of the shell: its pages are shown inside the navigation shell.
inline constexpr char kShellNavigatorKey[] = "shell";

enum class Screen {
  intro,
  home,
  addProfile,
  profilesOverview,
  newProfile,
  profileDetails,
  quickSettings,
  clientLogin,
  clientAccount,
  proxies,
  configOptions,
  settings,
  logsOverview,
  about,
  productStore,
};

enum class PageKind {
  noTransition,          // shown and removed at once, opaque, kept alive while covered
  fullScreenDialog,      // a page above everything, kept alive while covered
  fixedBottomSheet,      // a modal sheet sized by its content
  draggableBottomSheet,  // a modal sheet the user drags between a quarter and all of the height
};

struct RoutePage {
  Screen screen;
  PageKind kind;
};

// The top level holds exactly two routes: the shell route, then the intro route.
std::vector<tk::router::Route> appRoutes();

// What a matched go route shows; nullptr for a route without a page (or for the error page).
const RoutePage* routePageOf(const tk::router::Route* route);

}  // namespace app::core::router
