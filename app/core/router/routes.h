// The app's routes as typed values. Features never write paths: they build a route value and ask
// for its `location`, `go` to it (replacing the router's stack) or `push` it (on top, with a
// future of what the page hands back when it is popped). Routes with fields also read themselves
// back from the state the router matched (`fromState`). Main thread only.
#pragma once

#include <any>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/async/future.h"
#include "toolkit/router/router.h"

namespace app::core::router {

using tk::router::Router;
using tk::router::RouterState;

// `go` and `push` of every route class, from its `location`.
template <class Derived>
class TypedRoute {
 public:
  void go(Router& router) const { router.go(self().location()); }
  tk::Future<std::any> push(Router& router) const { return router.push(self().location()); }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// A path as a template argument, so that every fixed route is a type of its own.
template <std::size_t N>
struct RoutePath {
  constexpr RoutePath(const char (&text)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) value[i] = text[i];
  }
  char value[N];
};

// A route without fields: its location is its path.
template <RoutePath Path>
class FixedRoute : public TypedRoute<FixedRoute<Path>> {
 public:
  static constexpr std::string_view kPath = Path.value;
  std::string location() const { return std::string(kPath); }
};

using HomeRoute = FixedRoute<"/">;
using IntroRoute = FixedRoute<"/intro">;
using ProfilesOverviewRoute = FixedRoute<"/profiles">;
using NewProfileRoute = FixedRoute<"/profiles/new">;
using QuickSettingsRoute = FixedRoute<"/quick-settings">;
using ClientLoginRoute = FixedRoute<"/client/login">;
using ClientAccountRoute = FixedRoute<"/client/account">;
using ProxiesRoute = FixedRoute<"/proxies">;
using SettingsRoute = FixedRoute<"/settings">;
using LogsOverviewRoute = FixedRoute<"/logs">;
using AboutRoute = FixedRoute<"/about">;
using ProductStoreRoute = FixedRoute<"/store">;

// The add-profile sheet, optionally with the link to add ("/add?url=...").
class AddProfileRoute : public TypedRoute<AddProfileRoute> {
 public:
  explicit AddProfileRoute(std::optional<std::string> url = std::nullopt) : url_(std::move(url)) {}
  static AddProfileRoute fromState(const RouterState& state) {
    return AddProfileRoute(state.query("url"));
  }
  const std::optional<std::string>& url() const { return url_; }
  std::string location() const;

 private:
  std::optional<std::string> url_;
};

// The details of one profile ("/profiles/<id encoded as a URI component>").
class ProfileDetailsRoute : public TypedRoute<ProfileDetailsRoute> {
 public:
  explicit ProfileDetailsRoute(std::string id) : id_(std::move(id)) {}
  // The decoded path parameter "id"; empty when the state has none.
  static ProfileDetailsRoute fromState(const RouterState& state);
  const std::string& id() const { return id_; }
  std::string location() const;

 private:
  std::string id_;
};

// The core options, optionally opened at one section ("/config-options?section=...").
class ConfigOptionsRoute : public TypedRoute<ConfigOptionsRoute> {
 public:
  explicit ConfigOptionsRoute(std::optional<std::string> section = std::nullopt)
      : section_(std::move(section)) {}
  static ConfigOptionsRoute fromState(const RouterState& state) {
    return ConfigOptionsRoute(state.query("section"));
  }
  const std::optional<std::string>& section() const { return section_; }
  std::string location() const;

 private:
  std::optional<std::string> section_;
};

// The tabs of the navigation shell, in the order of its destinations: Home, Store, Settings,
// About.
inline constexpr std::array<std::string_view, 4> kTabLocations = {"/", "/store", "/settings",
                                                                  "/about"};

// Goes to the tab at `index`; an index outside the tabs changes nothing.
void switchTab(std::size_t index, Router& router);

// The tab shown as selected for `path` (a location's path part): 0 for exactly "/", else the
// position of the first of "/store", "/settings", "/about" that the path begins with, else 0.
std::size_t currentTabIndex(std::string_view path);
// The same for the router's current location.
std::size_t getCurrentIndex(const Router& router);

}  // namespace app::core::router
