// The declarative router: a route table, a stack of shown locations, redirects and a refresh
// signal. `go` replaces the whole stack by one location; `push` puts a location on top and answers
// a future that completes with what `pop` hands back (an empty std::any when the page goes without
// a result: popped without one, replaced by `go`, or the router destroyed). Every navigation runs
// the redirects first; a change of the stack is announced to change listeners and observers.
// Main thread only; futures complete through the main loop.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/async/future.h"
#include "toolkit/router/listenable.h"
#include "toolkit/router/route.h"
#include "toolkit/router/route_matcher.h"
#include "toolkit/router/router_state.h"

namespace tk::router {

// What observers learn about a page: its route's name and its location.
struct RouteInfo {
  std::string name;
  std::string location;
  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

class RouterObserver {
 public:
  virtual ~RouterObserver() = default;
  virtual void didPush(const RouteInfo& route, const std::optional<RouteInfo>& previous) {
    (void)route;
    (void)previous;
  }
  virtual void didPop(const RouteInfo& route, const std::optional<RouteInfo>& now) {
    (void)route;
    (void)now;
  }
  virtual void didReplace(const RouteInfo& route, const std::optional<RouteInfo>& old) {
    (void)route;
    (void)old;
  }
};

struct RouterConfig {
  std::vector<Route> routes;
  std::string initialLocation = "/";
  std::string rootNavigatorKey = "root";
  // Asked before the routes' own redirects on every navigation and refresh.
  RedirectFunction redirect;
  // When it fires, the redirects run again on the current location. Not owned; must outlive the
  // router or be left null.
  Listenable* refreshListenable = nullptr;
  std::vector<std::shared_ptr<RouterObserver>> observers;
  // Redirects followed for one navigation before it ends on an error.
  int redirectLimit = 5;
};

// One page to show: a matched go route (or an error), the navigator it belongs to, and the state
// of the location it came from.
struct Page {
  const Route* route = nullptr;  // nullptr for the error page
  std::string navigatorKey;
  std::shared_ptr<const RouterState> state;
  size_t stackIndex = 0;  // the entry of the stack that produced the page
};

class Router {
 public:
  // Validates the table (throws std::invalid_argument) and goes to the initial location.
  explicit Router(RouterConfig config);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void go(std::string_view location);
  Future<std::any> push(std::string_view location);

  // `push`, with the popped result taken as a T (nothing when absent or of another type).
  template <class T>
  Future<std::optional<T>> pushFor(std::string_view location) {
    return push(location).then([](const std::any& result) -> std::optional<T> {
      if (const T* value = std::any_cast<T>(&result)) return *value;
      return std::nullopt;
    });
  }

  // Whether `pop` has something to remove: a pushed page, or a nested route under the leaf's
  // parent.
  bool canPop() const;
  // Removes the top page and completes its push with `result`. Answers false when nothing could
  // be popped.
  bool pop(std::any result = {});

  // Runs the redirects again on the current location (what the refresh signal does).
  void refresh();

  // The state of the top of the stack.
  const RouterState& state() const { return *stack_.back().state; }
  const std::string& location() const { return state().location; }
  // Every page of the stack, bottom first.
  std::vector<Page> pages() const;
  size_t stackSize() const { return stack_.size(); }

  std::string namedLocation(std::string_view name,
                            const std::map<std::string, std::string>& pathParameters = {},
                            const QueryParameters& query = {}) const {
    return matcher_.namedLocation(name, pathParameters, query);
  }

  // The change signal: fires after every change of the stack.
  Listenable& changes() { return changes_; }

 private:
  struct Entry {
    std::shared_ptr<const RouterState> state;
    std::optional<Promise<std::any>> completer;  // pushed entries only
  };

  // The state that `location` ends on after redirects.
  std::shared_ptr<const RouterState> resolve(std::string_view location) const;
  void replaceStack(std::shared_ptr<const RouterState> state);
  static RouteInfo infoOf(const RouterState& state);
  std::optional<RouteInfo> topInfo() const;
  void changed();

  RouterConfig config_;
  RouteMatcher matcher_;
  std::vector<Entry> stack_;
  ChangeNotifier changes_;
  Listenable::ListenerId refreshId_ = 0;
};

}  // namespace tk::router
