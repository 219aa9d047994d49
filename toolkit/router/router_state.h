// What the router knows about one location it shows: the location itself, its parts, the matched
// routes from the top of the table down to the leaf, and an error when nothing matched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/router/location.h"
#include "toolkit/router/route.h"

namespace tk::router {

struct MatchedRoute {
  const Route* route = nullptr;  // points into the router's table
  std::string matchedLocation;   // the path this route covers ("/profiles/abc"); shells: parent's
  std::string fullPath;          // the route's full pattern ("/profiles/:id"); shells: parent's
};

struct RouterState {
  std::string location;                               // as navigated to, e.g. "/add?url=x"
  std::string path;                                   // the encoded path part, e.g. "/add"
  std::map<std::string, std::string> pathParameters;  // decoded
  QueryParameters queryParameters;                    // decoded, in order
  std::vector<MatchedRoute> matches;                  // top-level first; empty on error
  std::optional<std::string> error;                   // why nothing is shown (no match, loop)

  // The leaf go route, or nullptr on error.
  const Route* route() const;
  // The leaf route's name and full pattern, or empty.
  std::string name() const;
  std::string fullPath() const;
  // The first value of a query parameter, or nothing.
  std::optional<std::string> query(std::string_view name) const;
};

}  // namespace tk::router
