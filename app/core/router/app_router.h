// The app's router: the route table, the intro redirect with its refresh signal, and the deep-link
// listener that opens the add-profile sheet. It starts at Home, or at the add-profile sheet when a
// link is already waiting. The root view owns it for the life of the window; the preference
// notifier and the deep-link notifier must outlive it. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "app/core/preferences/preferences_notifier.h"
#include "app/core/router/deep_link_notifier.h"
#include "app/core/router/router_listenable.h"
#include "toolkit/router/router.h"

namespace app::core::router {

class AppRouter {
 public:
  AppRouter(preferences::PreferencesNotifier<bool>& introCompleted, DeepLinkNotifier& deepLinks,
            std::vector<std::shared_ptr<tk::router::RouterObserver>> observers = {});
  ~AppRouter();
  AppRouter(const AppRouter&) = delete;
  AppRouter& operator=(const AppRouter&) = delete;

  tk::router::Router& router() { return *router_; }
  const tk::router::Router& router() const { return *router_; }
  RouterListenable& listenable() { return listenable_; }

 private:
  RouterListenable listenable_;
  DeepLinkNotifier& deepLinks_;
  int deepLinkListener_ = -1;
  std::unique_ptr<tk::router::Router> router_;
};

}  // namespace app::core::router
