#include "app/core/router/deep_link_notifier.h"

namespace app::core::router {

void DeepLinkNotifier::setState(std::optional<DeepLink> link) {
  state_ = std::move(link);
  const auto listeners = listeners_;
  for (const auto& [id, listener] : listeners) {
    if (listeners_.contains(id)) listener(state_);
  }
}

int DeepLinkNotifier::addListener(Listener listener) {
  listeners_.emplace(next_, std::move(listener));
  return next_++;
}

}  // namespace app::core::router
