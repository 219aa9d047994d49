// How the root view draws the router's pages, decided without widgets. Each page has a key; the
// view keeps a page's widget while its key stays and builds it anew when the key changes (the
// stack entry, the route's name or "error", the location, and whether it can go back). The last
// page of the shell navigator is shown inside the navigation shell, which is then the base and
// every root page is layered above it; without a shell page the first root page is the base and
// the others are layered above it, the last on top.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/router/router.h"

namespace app::features::app {

struct PageSlot {
  std::string key;
  bool canGoBack = false;  // a page below it on its own navigator (the shell counts for root pages)
};

struct PageStack {
  std::vector<PageSlot> slots;           // one per page, in the router's order
  std::optional<std::size_t> shellPage;  // the page inside the navigation shell
  std::optional<std::size_t> basePage;   // without a shell page: the page drawn as the base
  std::vector<std::size_t> layers;       // the pages above the base, bottom first
};
PageStack pageStack(const std::vector<tk::router::Page>& pages);

}  // namespace app::features::app
