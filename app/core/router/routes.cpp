#include "app/core/router/routes.h"

#include "base/percent_encoding.h"
#include "toolkit/router/location.h"

namespace app::core::router {

using tk::router::buildLocation;
using tk::router::QueryParameters;

std::string AddProfileRoute::location() const {
  QueryParameters query;
  if (url_) query.emplace_back("url", *url_);
  return buildLocation("/add", query);
}

ProfileDetailsRoute ProfileDetailsRoute::fromState(const RouterState& state) {
  auto it = state.pathParameters.find("id");
  return ProfileDetailsRoute(it == state.pathParameters.end() ? std::string() : it->second);
}

std::string ProfileDetailsRoute::location() const {
  return "/profiles/" + base::percentEncode(id_, base::PercentSet::kUriComponent);
}

std::string ConfigOptionsRoute::location() const {
  QueryParameters query;
  if (section_) query.emplace_back("section", *section_);
  return buildLocation("/config-options", query);
}

void switchTab(std::size_t index, Router& router) {
  if (index < kTabLocations.size()) router.go(kTabLocations[index]);
}

std::size_t currentTabIndex(std::string_view path) {
  if (path == "/") return 0;
  for (std::size_t i = 1; i < kTabLocations.size(); ++i) {
    if (path.starts_with(kTabLocations[i])) return i;
  }
  return 0;
}

std::size_t getCurrentIndex(const Router& router) { return currentTabIndex(router.state().path); }

}  // namespace app::core::router
