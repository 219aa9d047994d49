#include "app/core/router/app_router.h"

#include "app/core/router/route_table.h"
#include "app/core/router/routes.h"

namespace app::core::router {

AppRouter::AppRouter(preferences::PreferencesNotifier<bool>& introCompleted,
                     DeepLinkNotifier& deepLinks,
                     std::vector<std::shared_ptr<tk::router::RouterObserver>> observers)
    : listenable_(introCompleted), deepLinks_(deepLinks) {
  tk::router::RouterConfig config;
  config.routes = appRoutes();
  config.rootNavigatorKey = kRootNavigatorKey;
  const auto& waiting = deepLinks_.state();
  config.initialLocation =
      waiting ? AddProfileRoute(waiting->url).location() : HomeRoute().location();
  config.redirect = [this](const RouterState& state) { return listenable_.redirect(state); };
  config.refreshListenable = &listenable_;
  config.observers = std::move(observers);
  router_ = std::make_unique<tk::router::Router>(std::move(config));
  deepLinkListener_ = deepLinks_.addListener([this](const std::optional<DeepLink>& link) {
    if (link) AddProfileRoute(link->url).push(*router_);
  });
}

AppRouter::~AppRouter() {
  deepLinks_.removeListener(deepLinkListener_);
  // The router goes before the signal it listens to.
  router_.reset();
}

}  // namespace app::core::router
