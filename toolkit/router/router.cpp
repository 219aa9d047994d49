#include "toolkit/router/router.h"

#include <algorithm>

namespace tk::router {

Router::Router(RouterConfig config)
    : config_(std::move(config)), matcher_(config_.routes, config_.rootNavigatorKey) {
  stack_.push_back({resolve(config_.initialLocation), std::nullopt});
  if (auto info = topInfo()) {
    for (auto& o : config_.observers) o->didPush(*info, std::nullopt);
  }
  if (config_.refreshListenable != nullptr) {
    refreshId_ = config_.refreshListenable->addListener([this] { refresh(); });
  }
}

Router::~Router() {
  if (config_.refreshListenable != nullptr) config_.refreshListenable->removeListener(refreshId_);
  for (Entry& e : stack_) {
    if (e.completer) e.completer->setValue(std::any());
  }
}

std::shared_ptr<const RouterState> Router::resolve(std::string_view location) const {
  std::string current(location);
  std::vector<std::string> visited;
  for (int hop = 0;; ++hop) {
    auto state = std::make_shared<RouterState>(matcher_.match(current));
    std::optional<std::string> target;
    // The router-wide redirect first, then each matched route's own, top-down.
    if (config_.redirect) target = config_.redirect(*state);
    if (!target || *target == current) {
      target.reset();
      for (const MatchedRoute& m : state->matches) {
        if (m.route->redirect) {
          target = m.route->redirect(*state);
          if (target && *target != current) break;
          target.reset();
        }
      }
    }
    // A redirect to where we already are is no redirect.
    if (!target) return state;
    visited.push_back(current);
    auto error = std::make_shared<RouterState>();
    error->location = *target;
    error->path = parseLocation(*target).path;
    if (std::find(visited.begin(), visited.end(), *target) != visited.end()) {
      error->error = "redirect loop detected: " + *target;
      return error;
    }
    if (hop + 1 > config_.redirectLimit) {
      error->error = "too many redirects: " + *target;
      return error;
    }
    current = *target;
  }
}

RouteInfo Router::infoOf(const RouterState& state) {
  return RouteInfo{state.name(), state.location};
}

std::optional<RouteInfo> Router::topInfo() const {
  if (stack_.empty()) return std::nullopt;
  return infoOf(*stack_.back().state);
}

void Router::changed() { changes_.notifyListeners(); }

void Router::replaceStack(std::shared_ptr<const RouterState> state) {
  const std::optional<RouteInfo> old = topInfo();
  std::vector<Entry> gone;
  gone.swap(stack_);
  stack_.push_back({std::move(state), std::nullopt});
  // Pages that were pushed and are now gone complete without a result.
  for (Entry& e : gone) {
    if (e.completer) e.completer->setValue(std::any());
  }
  const RouteInfo now = *topInfo();
  for (auto& o : config_.observers) o->didReplace(now, old);
  changed();
}

void Router::go(std::string_view location) { replaceStack(resolve(location)); }

Future<std::any> Router::push(std::string_view location) {
  Promise<std::any> completer;
  const std::optional<RouteInfo> previous = topInfo();
  stack_.push_back({resolve(location), completer});
  const RouteInfo pushed = *topInfo();
  for (auto& o : config_.observers) o->didPush(pushed, previous);
  changed();
  return completer.future();
}

namespace {

// The number of go routes in a state's matches.
size_t goRouteCount(const RouterState& state) {
  return std::count_if(state.matches.begin(), state.matches.end(),
                       [](const MatchedRoute& m) { return m.route->kind == Route::Kind::kGo; });
}

}  // namespace

bool Router::canPop() const { return stack_.size() > 1 || goRouteCount(*stack_.back().state) > 1; }

bool Router::pop(std::any result) {
  if (stack_.size() > 1) {
    Entry top = std::move(stack_.back());
    stack_.pop_back();
    if (top.completer) top.completer->setValue(std::move(result));
    const RouteInfo popped = infoOf(*top.state);
    const auto now = topInfo();
    for (auto& o : config_.observers) o->didPop(popped, now);
    changed();
    return true;
  }
  const RouterState& only = *stack_.back().state;
  if (goRouteCount(only) < 2) return false;
  // A single nested location pops to its parent route's location.
  size_t parent = only.matches.size() - 1;
  while (only.matches[parent].route->kind != Route::Kind::kGo) --parent;
  do {
    --parent;
  } while (only.matches[parent].route->kind != Route::Kind::kGo);
  const RouteInfo popped = infoOf(only);
  stack_.back().state = resolve(only.matches[parent].matchedLocation);
  const auto now = topInfo();
  for (auto& o : config_.observers) o->didPop(popped, now);
  changed();
  return true;
}

void Router::refresh() {
  const std::string current = location();
  auto state = resolve(current);
  if (state->location == current && state->matches.size() == stack_.back().state->matches.size() &&
      std::equal(state->matches.begin(), state->matches.end(), stack_.back().state->matches.begin(),
                 [](const MatchedRoute& a, const MatchedRoute& b) { return a.route == b.route; })) {
    return;  // nothing moved
  }
  replaceStack(std::move(state));
}

std::vector<Page> Router::pages() const {
  std::vector<Page> out;
  for (size_t i = 0; i < stack_.size(); ++i) {
    const auto& state = stack_[i].state;
    if (state->error) {
      out.push_back({nullptr, config_.rootNavigatorKey, state, i});
      continue;
    }
    // The first entry shows its whole chain; a pushed entry adds only its leaf page.
    for (size_t m = 0; m < state->matches.size(); ++m) {
      const Route* route = state->matches[m].route;
      if (route->kind != Route::Kind::kGo) continue;
      if (i > 0 && route != state->route()) continue;
      out.push_back({route, matcher_.navigatorOf(*state, m), state, i});
    }
  }
  return out;
}

}  // namespace tk::router
