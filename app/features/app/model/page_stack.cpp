#include "app/features/app/model/page_stack.h"

#include "app/core/router/route_table.h"

namespace app::features::app {
namespace {

using core::router::kRootNavigatorKey;
using core::router::kShellNavigatorKey;

// The shell itself is a page of the root navigator, so a root page above the shell can always
// go back.
bool canGoBack(const std::vector<tk::router::Page>& pages, std::size_t index) {
  const std::string& navigator = pages[index].navigatorKey;
  for (std::size_t below = 0; below < index; ++below) {
    const std::string& other = pages[below].navigatorKey;
    if (other == navigator) return true;
    if (navigator == kRootNavigatorKey && other == kShellNavigatorKey) return true;
  }
  return false;
}

}  // namespace

PageStack pageStack(const std::vector<tk::router::Page>& pages) {
  PageStack stack;
  std::vector<std::size_t> rootPages;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const tk::router::Page& page = pages[i];
    const bool back = canGoBack(pages, i);
    stack.slots.push_back({std::to_string(page.stackIndex) + "|" +
                               (page.route ? page.route->name : std::string("error")) + "|" +
                               page.state->location + (back ? "|back" : ""),
                           back});
    if (page.navigatorKey == kShellNavigatorKey) {
      stack.shellPage = i;
    } else {
      rootPages.push_back(i);
    }
  }
  if (!stack.shellPage && !rootPages.empty()) {
    stack.basePage = rootPages.front();
    rootPages.erase(rootPages.begin());
  }
  stack.layers = std::move(rootPages);
  return stack;
}

}  // namespace app::features::app
