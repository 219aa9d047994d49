#include "toolkit/router/route_matcher.h"

#include <algorithm>

#include "base/percent_encoding.h"

namespace tk::router {
namespace {

std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < path.size()) {
    if (path[start] == '/') {
      ++start;
      continue;
    }
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash;
  }
  return out;
}

struct Walk {
  const std::vector<std::string_view>& segments;
  std::vector<MatchedRoute> chain;
  std::vector<std::map<std::string, std::string>> params;  // one per chain element

  bool routes(const std::vector<Route>& list, size_t consumed, const std::string& parentFull,
              const std::string& parentLocation) {
    for (const Route& route : list) {
      if (route.kind == Route::Kind::kShell) {
        chain.push_back({&route, parentLocation, parentFull});
        params.emplace_back();
        if (routes(route.routes, consumed, parentFull, parentLocation)) return true;
        chain.pop_back();
        params.pop_back();
        continue;
      }
      const auto pattern = splitSegments(route.path);
      if (consumed + pattern.size() > segments.size()) continue;
      std::map<std::string, std::string> found;
      bool ok = true;
      for (size_t i = 0; i < pattern.size() && ok; ++i) {
        std::string_view want = pattern[i];
        std::string_view have = segments[consumed + i];
        if (!want.empty() && want.front() == ':') {
          found[std::string(want.substr(1))] = base::percentDecodeLenient(have);
        } else {
          ok = want == have;
        }
      }
      if (!ok) continue;
      const size_t now = consumed + pattern.size();
      std::string location = "/";
      for (size_t i = 0; i < now; ++i) {
        if (i > 0) location += '/';
        location += segments[i];
      }
      const std::string full = joinPaths(parentFull, route.path);
      chain.push_back({&route, location, full});
      params.push_back(std::move(found));
      if (now == segments.size()) return true;
      if (routes(route.routes, now, full, location)) return true;
      chain.pop_back();
      params.pop_back();
    }
    return false;
  }
};

}  // namespace

std::string joinPaths(std::string_view parent, std::string_view child) {
  if (child.empty()) return std::string(parent.empty() ? "/" : parent);
  if (child.front() == '/') return std::string(child);
  std::string out(parent);
  if (out.empty() || out.back() != '/') out += '/';
  out += child;
  return out;
}

RouteMatcher::RouteMatcher(const std::vector<Route>& routes, std::string rootNavigatorKey)
    : routes_(routes), rootKey_(std::move(rootNavigatorKey)) {
  std::vector<std::string> shellKeys;
  validate(routes_, "", false, shellKeys);
}

void RouteMatcher::validate(const std::vector<Route>& routes, const std::string& parentFull,
                            bool underGo, std::vector<std::string>& shellKeys) {
  for (const Route& route : routes) {
    if (route.kind == Route::Kind::kShell) {
      if (route.navigatorKey.empty() || route.navigatorKey == rootKey_ ||
          std::find(shellKeys.begin(), shellKeys.end(), route.navigatorKey) != shellKeys.end()) {
        throw std::invalid_argument("shell route needs a navigator key of its own");
      }
      shellKeys.push_back(route.navigatorKey);
      validate(route.routes, parentFull, underGo, shellKeys);
      shellKeys.pop_back();
      continue;
    }
    if (route.path.empty()) throw std::invalid_argument("go route without a path");
    const bool absolute = route.path.front() == '/';
    if (underGo && absolute) {
      throw std::invalid_argument("child route path must be relative: " + route.path);
    }
    if (!underGo && !absolute) {
      throw std::invalid_argument("top-level route path must start with \"/\": " + route.path);
    }
    if (route.path.size() > 1 && route.path.back() == '/') {
      throw std::invalid_argument("route path must not end with \"/\": " + route.path);
    }
    if (!route.parentNavigatorKey.empty() && route.parentNavigatorKey != rootKey_ &&
        std::find(shellKeys.begin(), shellKeys.end(), route.parentNavigatorKey) ==
            shellKeys.end()) {
      throw std::invalid_argument("unknown parent navigator [" + route.parentNavigatorKey +
                                  "] of " + route.path);
    }
    const std::string full = joinPaths(parentFull, route.path);
    if (!route.name.empty() && !fullPathByName_.emplace(route.name, full).second) {
      throw std::invalid_argument("duplicate route name: " + route.name);
    }
    validate(route.routes, full, true, shellKeys);
  }
}

RouterState RouteMatcher::match(std::string_view location) const {
  RouterState state;
  state.location = std::string(location);
  ParsedLocation parsed = parseLocation(location);
  state.path = parsed.path;
  state.queryParameters = std::move(parsed.query);
  const auto segments = splitSegments(state.path);
  Walk walk{segments, {}, {}};
  if (!walk.routes(routes_, 0, "", "/")) {
    state.error = "no route matches " + state.path;
    return state;
  }
  state.matches = std::move(walk.chain);
  for (auto& p : walk.params) state.pathParameters.merge(p);
  return state;
}

std::string RouteMatcher::namedLocation(std::string_view name,
                                        const std::map<std::string, std::string>& pathParameters,
                                        const QueryParameters& query) const {
  auto it = fullPathByName_.find(name);
  if (it == fullPathByName_.end()) {
    throw std::invalid_argument("no route named " + std::string(name));
  }
  std::string path;
  for (std::string_view segment : splitSegments(it->second)) {
    path += '/';
    if (!segment.empty() && segment.front() == ':') {
      auto value = pathParameters.find(std::string(segment.substr(1)));
      if (value == pathParameters.end()) {
        throw std::invalid_argument("missing parameter " + std::string(segment.substr(1)));
      }
      path += base::percentEncode(value->second, base::PercentSet::kUriComponent);
    } else {
      path += segment;
    }
  }
  if (path.empty()) path = "/";
  return buildLocation(path, query);
}

std::string RouteMatcher::navigatorOf(const RouterState& state, size_t matchIndex) const {
  const Route* route = state.matches.at(matchIndex).route;
  if (!route->parentNavigatorKey.empty()) return route->parentNavigatorKey;
  for (size_t i = matchIndex; i-- > 0;) {
    const Route* outer = state.matches[i].route;
    if (outer->kind == Route::Kind::kShell) return outer->navigatorKey;
  }
  return rootKey_;
}

const Route* RouterState::route() const {
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    if (it->route->kind == Route::Kind::kGo) return it->route;
  }
  return nullptr;
}

std::string RouterState::name() const {
  const Route* r = route();
  return r ? r->name : std::string();
}

std::string RouterState::fullPath() const {
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    if (it->route->kind == Route::Kind::kGo) return it->fullPath;
  }
  return {};
}

std::optional<std::string> RouterState::query(std::string_view name) const {
  if (const std::string* v = findQueryValue(queryParameters, name)) return *v;
  return std::nullopt;
}

}  // namespace tk::router
