// Validates a route table and matches locations against it.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/router/router_state.h"

namespace tk::router {

class RouteMatcher {
 public:
  // Checks the table (absolute and relative paths in their places, unique names, parent navigator
  // keys that name the root or an enclosing shell); throws std::invalid_argument otherwise.
  RouteMatcher(const std::vector<Route>& routes, std::string rootNavigatorKey);

  // The state for `location`: its matches, or an error when no route matches the whole path.
  RouterState match(std::string_view location) const;

  // The location of the route named `name` with its parameters filled in (encoded) and the query
  // appended; throws std::invalid_argument for an unknown name or a missing parameter.
  std::string namedLocation(std::string_view name,
                            const std::map<std::string, std::string>& pathParameters = {},
                            const QueryParameters& query = {}) const;

  // The navigator that shows `route`'s page when it is the leaf of `state`.
  std::string navigatorOf(const RouterState& state, size_t matchIndex) const;

 private:
  void validate(const std::vector<Route>& routes, const std::string& parentFull, bool underGo,
                std::vector<std::string>& shellKeys);

  const std::vector<Route>& routes_;
  std::string rootKey_;
  std::map<std::string, std::string, std::less<>> fullPathByName_;
};

// Joins a parent's full path and a child's relative path.
std::string joinPaths(std::string_view parent, std::string_view child);

}  // namespace tk::router
