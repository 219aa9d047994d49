// The link the app was opened with, if any. This desktop delivers no deep links, so the state
// starts, and normally stays, without one; whoever receives a link sets it, and the router opens
// the add-profile sheet for it. Lives for the process. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "toolkit/async/future.h"

namespace app::core::router {

struct DeepLink {
  std::optional<std::string> name;
  std::optional<std::string> url;
  friend bool operator==(const DeepLink&, const DeepLink&) = default;
};

class DeepLinkNotifier {
 public:
  using Listener = std::function<void(const std::optional<DeepLink>&)>;

  // Completes at once: there is no link to wait for on this platform.
  tk::Future<void> build() { return tk::makeReadyFuture(); }

  const std::optional<DeepLink>& state() const { return state_; }
  void setState(std::optional<DeepLink> link);

  int addListener(Listener listener);
  void removeListener(int id) { listeners_.erase(id); }

 private:
  std::optional<DeepLink> state_;
  std::map<int, Listener> listeners_;
  int next_ = 0;
};

}  // namespace app::core::router
