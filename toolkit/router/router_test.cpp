#include "toolkit/router/router.h"

#include <gtest/gtest.h>

#include "base/percent_encoding.h"
#include "toolkit/async/main_loop.h"

namespace tk::router {
namespace {

// A table shaped like the app's: a shell with Home and its children (most of which open on the
// root navigator), other shell pages, and the intro page beside the shell.
std::vector<Route> appRoutes() {
  auto onRoot = [](Route r) {
    r.parentNavigatorKey = "root";
    return r;
  };
  return {
      shellRoute("shell",
                 {
                     goRoute("/", "Home",
                             {
                                 onRoot(goRoute("add", "Add Profile")),
                                 onRoot(goRoute("profiles", "Profiles")),
                                 onRoot(goRoute("profiles/new", "New Profile")),
                                 onRoot(goRoute("profiles/:id", "Profile Details")),
                                 onRoot(goRoute("client/login", "Client Login")),
                             }),
                     goRoute("/proxies", "Proxies"),
                     goRoute("/settings", "Settings"),
                     goRoute("/logs", "Logs"),
                     goRoute("/about", "About"),
                     goRoute("/store", "Product Store"),
                 }),
      goRoute("/intro", "Intro"),
  };
}

TEST(RouteMatcher, MatchesInDeclarationOrderWithParameters) {
  const auto routes = appRoutes();
  RouteMatcher matcher(routes, "root");
  struct Case {
    const char* location;
    const char* name;
    const char* navigator;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"/", "Home", "shell", {}},
      {"/profiles/new", "New Profile", "root", {}},
      {"/profiles/abc", "Profile Details", "root", {{"id", "abc"}}},
      {"/profiles/a%2Fb%20c", "Profile Details", "root", {{"id", "a/b c"}}},
      {"/profiles", "Profiles", "root", {}},
      {"/add?url=x", "Add Profile", "root", {}},
      {"/client/login", "Client Login", "root", {}},
      {"/proxies", "Proxies", "shell", {}},
      {"/logs/", "Logs", "shell", {}},
      {"/intro", "Intro", "root", {}},
  };
  for (const auto& c : cases) {
    RouterState state = matcher.match(c.location);
    ASSERT_FALSE(state.error) << c.location << ": " << *state.error;
    EXPECT_EQ(state.name(), c.name) << c.location;
    EXPECT_EQ(state.pathParameters, c.params) << c.location;
    EXPECT_EQ(matcher.navigatorOf(state, state.matches.size() - 1), c.navigator) << c.location;
  }
  EXPECT_EQ(matcher.match("/profiles/abc").fullPath(), "/profiles/:id");
  EXPECT_EQ(matcher.match("/add?url=a%20b").query("url"), "a b");
}

TEST(RouteMatcher, UnmatchedLocationsAreErrors) {
  const auto routes = appRoutes();
  RouteMatcher matcher(routes, "root");
  for (const char* location : {"/nowhere", "/profiles/a/b", "/intro/more", "/Settings"}) {
    RouterState state = matcher.match(location);
    EXPECT_TRUE(state.error) << location;
    EXPECT_TRUE(state.matches.empty());
    EXPECT_EQ(state.route(), nullptr);
  }
}

TEST(RouteMatcher, RejectsBrokenTables) {
  auto withParent = [](Route r, std::string key) {
    r.parentNavigatorKey = std::move(key);
    return r;
  };
  const std::vector<std::vector<Route>> cases = {
      {goRoute("relative", "A")},
      {goRoute("/a", "A", {goRoute("/absolute", "B")})},
      {goRoute("/a", "Same"), goRoute("/b", "Same")},
      {goRoute("/a/", "A")},
      {goRoute("/a", "A", {withParent(goRoute("b", "B"), "nowhere")})},
      {shellRoute("", {goRoute("/a", "A")})},
      {shellRoute("s", {shellRoute("s", {goRoute("/a", "A")})})},
  };
  for (const auto& routes : cases) {
    EXPECT_THROW(RouteMatcher(routes, "root"), std::invalid_argument);
  }
}

TEST(RouteMatcher, NamedLocationsEncodeParameters) {
  const auto routes = appRoutes();
  RouteMatcher matcher(routes, "root");
  EXPECT_EQ(matcher.namedLocation("Profile Details", {{"id", "a/b c"}}), "/profiles/a%2Fb%20c");
  EXPECT_EQ(matcher.namedLocation("Add Profile", {}, {{"url", "x y"}}), "/add?url=x%20y");
  EXPECT_EQ(matcher.namedLocation("Home"), "/");
  EXPECT_THROW(matcher.namedLocation("Profile Details"), std::invalid_argument);
  EXPECT_THROW(matcher.namedLocation("Nope"), std::invalid_argument);
}

struct RecordingObserver : RouterObserver {
  std::vector<std::string> events;
  void didPush(const RouteInfo& r, const std::optional<RouteInfo>& p) override {
    events.push_back("push " + r.location + " over " + (p ? p->location : "-"));
  }
  void didPop(const RouteInfo& r, const std::optional<RouteInfo>& n) override {
    events.push_back("pop " + r.location + " to " + (n ? n->location : "-"));
  }
  void didReplace(const RouteInfo& r, const std::optional<RouteInfo>& o) override {
    events.push_back("replace " + (o ? o->location : "-") + " by " + r.location);
  }
};

// The intro gate: every location leads to the intro until it is completed; then the intro leads
// home. The refresh signal fires when the flag changes.
class IntroGate : public ::testing::Test {
 protected:
  std::unique_ptr<Router> makeRouter() {
    RouterConfig config;
    config.routes = appRoutes();
    config.refreshListenable = &refresh;
    config.observers.push_back(observer);
    config.redirect = [this](const RouterState& state) -> std::optional<std::string> {
      ++redirectCalls;
      if (!introCompleted) return "/intro";
      if (state.path == "/intro") return "/";
      return std::nullopt;
    };
    return std::make_unique<Router>(std::move(config));
  }

  bool introCompleted = false;
  int redirectCalls = 0;
  ChangeNotifier refresh;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

TEST_F(IntroGate, RedirectsFollowTheFlag) {
  auto router = makeRouter();
  EXPECT_EQ(router->location(), "/intro");
  router->go("/settings");
  EXPECT_EQ(router->location(), "/intro");
  EXPECT_EQ(router->state().name(), "Intro");

  introCompleted = true;
  router->go("/intro");
  EXPECT_EQ(router->location(), "/");
  router->go("/settings");
  EXPECT_EQ(router->location(), "/settings");
}

TEST_F(IntroGate, RefreshReplacesTheIntroWithoutNavigation) {
  auto router = makeRouter();
  int changes = 0;
  router->changes().addListener([&] { ++changes; });
  refresh.notifyListeners();  // nothing changed: the intro stays and no change is announced
  EXPECT_EQ(router->location(), "/intro");
  EXPECT_EQ(changes, 0);

  introCompleted = true;
  refresh.notifyListeners();
  EXPECT_EQ(router->location(), "/");
  EXPECT_EQ(router->state().name(), "Home");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(observer->events.back(), "replace /intro by /");
}

TEST_F(IntroGate, DestroyedRouterStopsListeningAndReleasesPushes) {
  introCompleted = true;
  auto router = makeRouter();
  auto pending = router->push("/logs");
  router.reset();
  EXPECT_FALSE(refresh.hasListeners());
  drainMainLoop();
  ASSERT_TRUE(pending.isReady());
  EXPECT_FALSE(pending.value().has_value());
}

TEST(RouterRedirects, LoopsAndLongChainsEndOnAnError) {
  RouterConfig loop;
  loop.routes = {goRoute("/a", "A"), goRoute("/b", "B")};
  loop.initialLocation = "/a";
  loop.redirect = [](const RouterState& s) -> std::optional<std::string> {
    return s.path == "/a" ? "/b" : "/a";
  };
  Router looping(std::move(loop));
  ASSERT_TRUE(looping.state().error);
  EXPECT_NE(looping.state().error->find("loop"), std::string::npos);
  ASSERT_EQ(looping.pages().size(), 1u);
  EXPECT_EQ(looping.pages()[0].route, nullptr);

  RouterConfig chain;
  for (int i = 0; i < 10; ++i) chain.routes.push_back(goRoute("/" + std::to_string(i), ""));
  chain.initialLocation = "/0";
  chain.redirectLimit = 3;
  chain.redirect = [](const RouterState& s) -> std::optional<std::string> {
    int n = std::stoi(s.path.substr(1));
    return n < 9 ? std::optional<std::string>("/" + std::to_string(n + 1)) : std::nullopt;
  };
  Router longChain(std::move(chain));
  ASSERT_TRUE(longChain.state().error);
  EXPECT_NE(longChain.state().error->find("too many"), std::string::npos);
}

TEST(RouterRedirects, RouteRedirectsRunAfterTheRouterWide) {
  RouterConfig config;
  Route old = goRoute("/old", "Old");
  old.redirect = [](const RouterState&) { return std::optional<std::string>("/new"); };
  config.routes = {old, goRoute("/new", "New")};
  Router router(std::move(config));
  EXPECT_TRUE(router.state().error);  // "/" is not in this table
  router.go("/old");
  EXPECT_EQ(router.location(), "/new");
}

class Navigation : public ::testing::Test {
 protected:
  Navigation() {
    RouterConfig config;
    config.routes = appRoutes();
    config.observers.push_back(observer);
    router = std::make_unique<Router>(std::move(config));
  }

  std::vector<std::string> pageNames() const {
    std::vector<std::string> out;
    for (const Page& p : router->pages()) {
      out.push_back((p.route ? p.route->name : std::string("error")) + "@" + p.navigatorKey);
    }
    return out;
  }

  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::unique_ptr<Router> router;
};

TEST_F(Navigation, PushStacksAndPopCompletesWithTheResult) {
  router->go("/about");
  auto result = router->pushFor<std::string>("/logs");
  EXPECT_EQ(router->location(), "/logs");
  EXPECT_EQ(pageNames(), (std::vector<std::string>{"About@shell", "Logs@shell"}));
  EXPECT_TRUE(router->canPop());

  EXPECT_TRUE(router->pop(std::string("done")));
  EXPECT_EQ(router->location(), "/about");
  EXPECT_FALSE(result.isReady());  // completes through the main loop
  drainMainLoop();
  ASSERT_TRUE(result.isReady());
  EXPECT_EQ(result.value(), "done");

  EXPECT_FALSE(router->canPop());
  EXPECT_FALSE(router->pop());
  EXPECT_EQ(observer->events,
            (std::vector<std::string>{"push / over -", "replace / by /about",
                                      "push /logs over /about", "pop /logs to /about"}));
}

TEST_F(Navigation, PushedSheetsOpenOnTheRootNavigatorAboveTheShell) {
  auto added = router->push(buildLocation("/add", {{"url", "sing-box://x?y=1"}}));
  EXPECT_EQ(pageNames(), (std::vector<std::string>{"Home@shell", "Add Profile@root"}));
  EXPECT_EQ(router->state().query("url"), "sing-box://x?y=1");
  router->push("/profiles/" +
               base::percentEncode("id/with space", base::PercentSet::kUriComponent));
  EXPECT_EQ(router->state().pathParameters.at("id"), "id/with space");

  // go replaces the stack: the pushed pages go, and their futures complete without a result.
  router->go("/settings");
  EXPECT_EQ(router->stackSize(), 1u);
  drainMainLoop();
  ASSERT_TRUE(added.isReady());
  EXPECT_FALSE(added.value().has_value());
}

TEST_F(Navigation, PopOfANestedLocationGoesToItsParent) {
  router->go("/profiles/new");
  EXPECT_EQ(pageNames(), (std::vector<std::string>{"Home@shell", "New Profile@root"}));
  ASSERT_TRUE(router->canPop());
  EXPECT_TRUE(router->pop());
  EXPECT_EQ(router->location(), "/");
  EXPECT_FALSE(router->canPop());
}

TEST_F(Navigation, ResultOfAnotherTypeIsNoResult) {
  auto result = router->pushFor<int>("/logs");
  router->pop(std::string("text"));
  drainMainLoop();
  ASSERT_TRUE(result.isReady());
  EXPECT_EQ(result.value(), std::nullopt);
}

TEST_F(Navigation, UnknownLocationShowsTheErrorPage) {
  router->go("/missing");
  ASSERT_TRUE(router->state().error);
  EXPECT_EQ(pageNames(), (std::vector<std::string>{"error@root"}));
  router->go("/");
  EXPECT_FALSE(router->state().error);
}

TEST_F(Navigation, ListenersMayNavigateWhileNotified) {
  int calls = 0;
  router->changes().addListener([&] {
    if (++calls == 1) router->go("/store");
  });
  router->go("/about");
  EXPECT_EQ(router->location(), "/store");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tk::router
