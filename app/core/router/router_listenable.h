// The router's refresh signal and its redirect. It remembers the preference "intro_completed" and
// follows its changes: each change passes its state through loading to the new value and then
// calls the one listener the router registered ("triggering listener" at debug level). The
// redirect keeps the user on "/intro" until the intro is completed and leads "/intro" to "/"
// afterwards. The notifier must outlive this. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences_notifier.h"
#include "toolkit/router/listenable.h"
#include "toolkit/router/router_state.h"

namespace app::core::router {

class RouterListenable final : public tk::router::Listenable, public logger::AppLogger {
 public:
  explicit RouterListenable(preferences::PreferencesNotifier<bool>& introCompleted);
  ~RouterListenable() override;
  RouterListenable(const RouterListenable&) = delete;
  RouterListenable& operator=(const RouterListenable&) = delete;

  // Holds at most one listener: a later registration replaces the earlier one.
  ListenerId addListener(std::function<void()> listener) override;
  // Clears the listener when `id` is the current one's.
  void removeListener(ListenerId id) override;

  // The state: loading while a change is taken in, else the remembered intro-completed value.
  bool isLoading() const { return loading_; }
  bool introCompleted() const { return introCompleted_; }

  std::optional<std::string> redirect(const tk::router::RouterState& state) const;

 private:
  void setState(bool loading, bool value);

  preferences::PreferencesNotifier<bool>& notifier_;
  int notifierListener_;
  bool loading_ = false;
  bool introCompleted_;
  std::function<void()> listener_;
  ListenerId listenerId_ = 0;
  ListenerId lastId_ = 0;
};

}  // namespace app::core::router
