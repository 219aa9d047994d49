// The router's table: go routes (a path, a name, child routes) and shell routes (no path; their
// children are shown inside a navigator of their own, such as a navigation shell). Paths of
// top-level routes and of routes directly inside a shell are absolute ("/proxies"); children of a
// go route are relative to it ("profiles/:id" under "/"). A ":name" segment is a path parameter.
// Matching follows declaration order, depth first. Each route may carry an app-defined payload
// (typically what to show), which the router hands back untouched in its pages.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tk::router {

struct RouterState;

// Answers the location to go to instead, or nothing to stay.
using RedirectFunction = std::function<std::optional<std::string>(const RouterState&)>;

struct Route {
  enum class Kind { kGo, kShell };
  Kind kind = Kind::kGo;
  std::string path;                // go routes
  std::string name;                // go routes; optional, unique when given
  std::string parentNavigatorKey;  // go routes: the navigator that shows the page; empty means
                                   // the nearest enclosing shell's, or the root navigator
  std::string navigatorKey;        // shell routes: the key of the navigator the shell creates
  RedirectFunction redirect;       // go routes: asked when the route is part of a match
  std::vector<Route> routes;       // children
  std::any payload;
};

// Helpers that read like the table they build.
inline Route goRoute(std::string path, std::string name, std::vector<Route> children = {},
                     std::any payload = {}) {
  Route r;
  r.kind = Route::Kind::kGo;
  r.path = std::move(path);
  r.name = std::move(name);
  r.routes = std::move(children);
  r.payload = std::move(payload);
  return r;
}

inline Route shellRoute(std::string navigatorKey, std::vector<Route> children,
                        std::any payload = {}) {
  Route r;
  r.kind = Route::Kind::kShell;
  r.navigatorKey = std::move(navigatorKey);
  r.routes = std::move(children);
  r.payload = std::move(payload);
  return r;
}

}  // namespace tk::router
