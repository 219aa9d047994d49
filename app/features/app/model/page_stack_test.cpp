#include "app/features/app/model/page_stack.h"

#include <gtest/gtest.h>

#include "app/core/router/route_table.h"

namespace app::features::app {
namespace {

using core::router::kRootNavigatorKey;
using core::router::kShellNavigatorKey;

struct StackPageRow {
  const char* navigator;
  const char* route;  // nullptr: the error page
  const char* location;
  std::size_t stackIndex;
};

tk::router::Route namedRoute(const char* name) {
  tk::router::Route route;
  route.name = name;
  return route;
}

TEST(PageStack, KeysBackAndPlacesOfThePages) {
  const tk::router::Route home = namedRoute("home"), proxies = namedRoute("proxies"),
                          intro = namedRoute("intro"), add = namedRoute("add");
  const std::map<std::string, const tk::router::Route*> routes = {
      {"home", &home}, {"proxies", &proxies}, {"intro", &intro}, {"add", &add}};
  struct Case {
    const char* what;
    std::vector<StackPageRow> pages;
    std::vector<PageSlot> slots;
    std::optional<std::size_t> shell;
    std::optional<std::size_t> base;
    std::vector<std::size_t> layers;
  };
  const Case cases[] = {
      {"the shell alone",
       {{kShellNavigatorKey, "home", "/home", 0}},
       {{"0|home|/home", false}},
       0,
       std::nullopt,
       {}},
      {"a shell page over another: the last is shown, and can go back",
       {{kShellNavigatorKey, "home", "/home", 0}, {kShellNavigatorKey, "proxies", "/proxies", 1}},
       {{"0|home|/home", false}, {"1|proxies|/proxies|back", true}},
       1,
       std::nullopt,
       {}},
      {"a root sheet above the shell is a layer that can go back",
       {{kShellNavigatorKey, "home", "/home", 0}, {kRootNavigatorKey, "add", "/add?url=x", 1}},
       {{"0|home|/home", false}, {"1|add|/add?url=x|back", true}},
       0,
       std::nullopt,
       {1}},
      {"without the shell the first root page is the base",
       {{kRootNavigatorKey, "intro", "/intro", 0},
        {kRootNavigatorKey, "add", "/add", 1},
        {kRootNavigatorKey, nullptr, "/nowhere", 2}},
       {{"0|intro|/intro", false}, {"1|add|/add|back", true}, {"2|error|/nowhere|back", true}},
       std::nullopt,
       0,
       {1, 2}},
      {"no pages", {}, {}, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<tk::router::Page> pages;
    for (const StackPageRow& row : c.pages) {
      auto state = std::make_shared<tk::router::RouterState>();
      state->location = row.location;
      pages.push_back({row.route ? routes.at(row.route) : nullptr, row.navigator, std::move(state),
                       row.stackIndex});
    }
    const PageStack stack = pageStack(pages);
    ASSERT_EQ(stack.slots.size(), c.slots.size()) << c.what;
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      EXPECT_EQ(stack.slots[i].key, c.slots[i].key) << c.what;
      EXPECT_EQ(stack.slots[i].canGoBack, c.slots[i].canGoBack) << c.what << " " << i;
    }
    EXPECT_EQ(stack.shellPage, c.shell) << c.what;
    EXPECT_EQ(stack.basePage, c.base) << c.what;
    EXPECT_EQ(stack.layers, c.layers) << c.what;
  }
}

}  // namespace
}  // namespace app::features::app
