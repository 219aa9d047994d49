// What a routed page knows of where it is shown: the router to navigate with, the shell's
// scaffold key (for the drawer), and whether its own navigator has a page below it to go back to.
#pragma once

#include "app/core/navigation/root_scaffold.h"
#include "toolkit/router/router.h"

namespace app::core::navigation {

struct PageContext {
  tk::router::Router* router = nullptr;
  ScaffoldStateKey* scaffoldKey = nullptr;
  bool canGoBack = false;
};

}  // namespace app::core::navigation
