#include <gtest/gtest.h>

#include "app/core/preferences/general_preferences.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/router/app_router.h"
#include "app/core/router/route_table.h"
#include "app/core/router/routes.h"
#include "app/core/testing/test_support.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/prefs/secret_store.h"

namespace app::core::router {
namespace {

using testing::TempDataHome;

struct Fixture {
  explicit Fixture(bool introCompleted = true) { general.introCompleted.update(introCompleted); }
  AppRouter& make() {
    app = std::make_unique<AppRouter>(general.introCompleted, deepLinks);
    return *app;
  }
  Router& router() { return app->router(); }

  TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<preferences::Store> store =
      preferences::loadSharedPreferences(home.path(), secrets);
  preferences::GeneralPreferences general{*store};
  DeepLinkNotifier deepLinks;
  std::unique_ptr<AppRouter> app;
};

TEST(Routes, LocationsFillInAndEncodeTheirFields) {
  struct Case {
    std::string location;
    const char* expected;
  };
  const Case cases[] = {
      {HomeRoute().location(), "/"},
      {IntroRoute().location(), "/intro"},
      {AddProfileRoute().location(), "/add"},
      {AddProfileRoute("https://a.example/s?t=1&u=2 x").location(),
       "/add?url=https%3A%2F%2Fa.example%2Fs%3Ft%3D1%26u%3D2%20x"},
      {AddProfileRoute("").location(), "/add?url="},
      {ProfilesOverviewRoute().location(), "/profiles"},
      {NewProfileRoute().location(), "/profiles/new"},
      {ProfileDetailsRoute("a/b c").location(), "/profiles/a%2Fb%20c"},
      {ProfileDetailsRoute("new").location(), "/profiles/new"},
      {QuickSettingsRoute().location(), "/quick-settings"},
      {ClientLoginRoute().location(), "/client/login"},
      {ClientAccountRoute().location(), "/client/account"},
      {ProxiesRoute().location(), "/proxies"},
      {ConfigOptionsRoute().location(), "/config-options"},
      {ConfigOptionsRoute("dns").location(), "/config-options?section=dns"},
      {SettingsRoute().location(), "/settings"},
      {LogsOverviewRoute().location(), "/logs"},
      {AboutRoute().location(), "/about"},
      {ProductStoreRoute().location(), "/store"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.location, c.expected);
}

TEST(Routes, LocationsMatchTheirRouteAndGiveTheirFieldsBack) {
  Fixture f;
  Router& router = f.make().router();
  struct Case {
    std::string location;
    const char* name;
    Screen screen;
    PageKind kind;
    const char* navigator;
  };
  using enum PageKind;
  const Case cases[] = {
      {"/", "Home", Screen::home, noTransition, kShellNavigatorKey},
      {"/add", "Add Profile", Screen::addProfile, fixedBottomSheet, kRootNavigatorKey},
      {"/profiles", "Profiles", Screen::profilesOverview, draggableBottomSheet, kRootNavigatorKey},
      // Declared before "profiles/:id", so "new" is never taken for an id.
      {"/profiles/new", "New Profile", Screen::newProfile, fullScreenDialog, kRootNavigatorKey},
      {"/profiles/p1", "Profile Details", Screen::profileDetails, fullScreenDialog,
       kRootNavigatorKey},
      {"/quick-settings", "Quick Settings", Screen::quickSettings, fixedBottomSheet,
       kRootNavigatorKey},
      {"/client/login", "Client Login", Screen::clientLogin, fullScreenDialog, kRootNavigatorKey},
      {"/client/account", "Client Account", Screen::clientAccount, fullScreenDialog,
       kRootNavigatorKey},
      {"/proxies", "Proxies", Screen::proxies, noTransition, kShellNavigatorKey},
      {"/config-options?section=x", "Config Options", Screen::configOptions, noTransition,
       kShellNavigatorKey},
      {"/settings", "Settings", Screen::settings, noTransition, kShellNavigatorKey},
      {"/logs", "Logs", Screen::logsOverview, noTransition, kShellNavigatorKey},
      {"/about", "About", Screen::about, noTransition, kShellNavigatorKey},
      {"/store", "Product Store", Screen::productStore, noTransition, kShellNavigatorKey},
  };
  for (const auto& c : cases) {
    router.go(c.location);
    ASSERT_FALSE(router.state().error) << c.location << ": " << *router.state().error;
    EXPECT_EQ(router.state().name(), c.name) << c.location;
    const RoutePage* page = routePageOf(router.state().route());
    ASSERT_NE(page, nullptr) << c.location;
    EXPECT_EQ(page->screen, c.screen) << c.location;
    EXPECT_EQ(page->kind, c.kind) << c.location;
    // The leaf page is on the stated navigator; a child of Home keeps Home inside the shell below.
    const auto pages = router.pages();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back().navigatorKey, c.navigator) << c.location;
    EXPECT_EQ(pages.front().route->name,
              c.navigator == std::string(kRootNavigatorKey) ? "Home" : c.name)
        << c.location;
  }

  // Fields come back decoded from what was matched.
  for (const std::string id : {"a/b c", "x?y#z", "日本"}) {
    router.go(ProfileDetailsRoute(id).location());
    EXPECT_EQ(router.state().name(), "Profile Details") << id;
    EXPECT_EQ(ProfileDetailsRoute::fromState(router.state()).id(), id);
  }
  const std::string url = "https://a.example/s?t=1&u=2 x";
  router.go(AddProfileRoute(url).location());
  EXPECT_EQ(AddProfileRoute::fromState(router.state()).url(), url);
  router.go(AddProfileRoute().location());
  EXPECT_EQ(AddProfileRoute::fromState(router.state()).url(), std::nullopt);
  // The section goes to the options page as it is, whether or not it names a section.
  router.go(ConfigOptionsRoute("no such section").location());
  EXPECT_EQ(ConfigOptionsRoute::fromState(router.state()).section(), "no such section");

  for (const char* nowhere : {"/nowhere", "/profiles/a/b", "/intro/x"}) {
    router.go(nowhere);
    EXPECT_TRUE(router.state().error) << nowhere;
    EXPECT_EQ(router.state().route(), nullptr);
  }
}

TEST(Routes, TheTopLevelHoldsTheShellThenTheIntro) {
  const auto routes = appRoutes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].kind, tk::router::Route::Kind::kShell);
  EXPECT_EQ(routes[0].navigatorKey, kShellNavigatorKey);
  EXPECT_EQ(routes[1].path, "/intro");
  EXPECT_EQ(routePageOf(&routes[0]), nullptr);
  ASSERT_EQ(routes[0].routes.front().path, "/");
  for (const auto& child : routes[0].routes.front().routes) {
    EXPECT_EQ(child.parentNavigatorKey, kRootNavigatorKey) << child.path;
  }
}

TEST(Router, RedirectsFollowIntroCompleted) {
  struct Case {
    bool introCompleted;
    const char* requested;
    const char* endsOn;
  };
  const Case cases[] = {
      {false, "/settings", "/intro"},
      {false, "/", "/intro"},
      {false, "/add?url=x", "/intro"},
      {false, "/intro", "/intro"},
      {true, "/intro", "/"},
      {true, "/intro?from=x", "/"},
      {true, "/settings", "/settings"},
      {true, "/add?url=x", "/add?url=x"},
  };
  for (const auto& c : cases) {
    Fixture f(c.introCompleted);
    Router& router = f.make().router();
    router.go(c.requested);
    EXPECT_EQ(router.location(), c.endsOn) << c.requested << " intro " << c.introCompleted;
    EXPECT_FALSE(router.state().error);
    router.go("/proxies");
    router.push(c.requested);
    EXPECT_EQ(router.location(), c.endsOn) << "pushed " << c.requested;
  }
}

TEST(Router, StartsAtHomeOrTheIntro) {
  for (bool introCompleted : {false, true}) {
    Fixture f(introCompleted);
    Router& router = f.make().router();
    EXPECT_EQ(router.location(), introCompleted ? "/" : "/intro");
    EXPECT_EQ(router.stackSize(), 1u);
  }
}

TEST(Router, CompletingTheIntroReplacesItByHomeWithoutNavigating) {
  Fixture f(false);
  auto logs = testing::recordLogs();
  AppRouter& app = f.make();
  Router& router = app.router();
  ASSERT_EQ(router.location(), "/intro");
  logs->records.clear();

  f.general.introCompleted.update(true);
  EXPECT_EQ(router.location(), "/");
  EXPECT_EQ(router.state().name(), "Home");
  EXPECT_FALSE(app.listenable().isLoading());
  EXPECT_TRUE(app.listenable().introCompleted());
  std::vector<std::string> own;
  for (const auto& r : logs->records) {
    if (r.loggerName == "RouterListenable") own.push_back(r.text());
  }
  EXPECT_EQ(own, std::vector<std::string>{"[D] RouterListenable: triggering listener"});

  // And back: a reset intro takes the current page away again.
  router.go("/settings");
  f.general.introCompleted.update(false);
  EXPECT_EQ(router.location(), "/intro");
}

TEST(RouterListenable, HoldsOnlyTheLatestListener) {
  Fixture f;
  RouterListenable listenable(f.general.introCompleted);
  int first = 0, second = 0;
  const auto a = listenable.addListener([&] { ++first; });
  const auto b = listenable.addListener([&] { ++second; });
  f.general.introCompleted.update(false);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Removing the replaced listener's id keeps the current one.
  listenable.removeListener(a);
  f.general.introCompleted.update(true);
  EXPECT_EQ(second, 2);
  listenable.removeListener(b);
  f.general.introCompleted.update(false);
  EXPECT_EQ(second, 2);
  EXPECT_FALSE(listenable.introCompleted());
}

TEST(Router, GoReplacesTheStackAndPushStacksWithAResult) {
  Fixture f;
  Router& router = f.make().router();
  AboutRoute().go(router);
  auto logs = LogsOverviewRoute().push(router);
  // Logs pushed from About stack inside the shell, with a way back.
  EXPECT_EQ(router.stackSize(), 2u);
  EXPECT_EQ(router.location(), "/logs");
  EXPECT_EQ(router.pages().back().navigatorKey, kShellNavigatorKey);
  EXPECT_TRUE(router.canPop());
  EXPECT_EQ(getCurrentIndex(router), 0u);
  ASSERT_TRUE(router.pop(std::string("done")));
  tk::drainMainLoop();
  ASSERT_TRUE(logs.isReady());
  EXPECT_EQ(std::any_cast<std::string>(logs.value()), "done");
  EXPECT_EQ(router.location(), "/about");
  EXPECT_EQ(getCurrentIndex(router), 3u);

  // A sheet pushed over Home opens on the root navigator, above the shell.
  HomeRoute().go(router);
  auto sheet = QuickSettingsRoute().push(router);
  EXPECT_EQ(router.pages().back().navigatorKey, kRootNavigatorKey);
  // Going to a tab replaces everything: the pushed page completes without a result.
  switchTab(2, router);
  tk::drainMainLoop();
  EXPECT_EQ(router.stackSize(), 1u);
  EXPECT_EQ(router.location(), "/settings");
  ASSERT_TRUE(sheet.isReady());
  EXPECT_FALSE(sheet.value().has_value());
  EXPECT_FALSE(router.canPop());

  // A child of Home reached by go pops back to Home.
  ProfileDetailsRoute("p").go(router);
  EXPECT_EQ(router.stackSize(), 1u);
  EXPECT_TRUE(router.canPop());
  ASSERT_TRUE(router.pop());
  EXPECT_EQ(router.location(), "/");
}

TEST(Tabs, CurrentIndexAndSwitching) {
  struct Case {
    const char* path;
    std::size_t index;
  };
  const Case cases[] = {
      {"/", 0},      {"/proxies", 0},  {"/config-options", 0}, {"/logs", 0},  {"/profiles", 0},
      {"/store", 1}, {"/settings", 2}, {"/about", 3},          {"/intro", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(currentTabIndex(c.path), c.index) << c.path;

  Fixture f;
  Router& router = f.make().router();
  for (std::size_t i = 0; i < kTabLocations.size(); ++i) {
    switchTab(i, router);
    EXPECT_EQ(router.location(), kTabLocations[i]);
    EXPECT_EQ(getCurrentIndex(router), i);
  }
  switchTab(kTabLocations.size(), router);
  EXPECT_EQ(router.location(), "/about");
}

TEST(Router, DeepLinksOpenTheAddProfileSheet) {
  {
    // A link already waiting is where the router starts.
    Fixture f;
    f.deepLinks.setState(DeepLink{"sub", "https://a.example/x"});
    Router& router = f.make().router();
    EXPECT_EQ(router.location(), "/add?url=https%3A%2F%2Fa.example%2Fx");
    EXPECT_EQ(router.stackSize(), 1u);
  }
  {
    // A later link is pushed above the current page; clearing the link opens nothing.
    Fixture f;
    Router& router = f.make().router();
    ASSERT_EQ(router.location(), "/");
    f.deepLinks.setState(DeepLink{std::nullopt, "u"});
    EXPECT_EQ(router.location(), "/add?url=u");
    EXPECT_EQ(router.stackSize(), 2u);
    f.deepLinks.setState(std::nullopt);
    EXPECT_EQ(router.stackSize(), 2u);
    // A router that is gone no longer listens.
    f.app.reset();
    f.deepLinks.setState(DeepLink{std::nullopt, "v"});
  }
  DeepLinkNotifier fresh;
  auto built = fresh.build();
  EXPECT_TRUE(built.isReady());
  EXPECT_EQ(fresh.state(), std::nullopt);
}

}  // namespace
}  // namespace app::core::router
