#include "app/core/router/router_listenable.h"

#include "app/core/router/routes.h"

namespace app::core::router {

RouterListenable::RouterListenable(preferences::PreferencesNotifier<bool>& introCompleted)
    : notifier_(introCompleted), introCompleted_(introCompleted.state()) {
  notifierListener_ = notifier_.addListener([this](const bool& value) {
    setState(true, introCompleted_);
    setState(false, value);
  });
}

RouterListenable::~RouterListenable() { notifier_.removeListener(notifierListener_); }

tk::router::Listenable::ListenerId RouterListenable::addListener(std::function<void()> listener) {
  listener_ = std::move(listener);
  listenerId_ = ++lastId_;
  return listenerId_;
}

void RouterListenable::removeListener(ListenerId id) {
  if (id != listenerId_) return;
  listener_ = nullptr;
  listenerId_ = 0;
}

void RouterListenable::setState(bool loading, bool value) {
  if (loading == loading_ && value == introCompleted_) return;
  loading_ = loading;
  introCompleted_ = value;
  if (loading_) return;
  loggy().debug("triggering listener");
  // The listener may replace or remove itself while it runs.
  if (auto listener = listener_) listener();
}

std::optional<std::string> RouterListenable::redirect(const tk::router::RouterState& state) const {
  if (!introCompleted_) return IntroRoute().location();
  if (state.path == IntroRoute::kPath) return HomeRoute().location();
  return std::nullopt;
}

}  // namespace app::core::router
