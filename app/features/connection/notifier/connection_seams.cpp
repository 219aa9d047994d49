#include "app/features/connection/notifier/connection_seams.h"

namespace app::features::connection {

std::optional<system_tray::TrayConnectionStatus> trayStatusOf(const ConnectionState& state) {
  using Tray = system_tray::TrayConnectionStatus;
  if (state.isLoading()) return std::nullopt;
  const ConnectionStatus* s = connectionStatusOf(state);
  if (s == nullptr) return Tray{Tray::Kind::disconnected, true};
  switch (s->kind()) {
    case ConnectionStatus::Kind::disconnected:
      return Tray{Tray::Kind::disconnected, s->connectionFailure() != nullptr};
    case ConnectionStatus::Kind::connecting:
      return Tray{Tray::Kind::connecting, false};
    case ConnectionStatus::Kind::connected:
      return Tray{Tray::Kind::connected, false};
    case ConnectionStatus::Kind::disconnecting:
      return Tray{Tray::Kind::disconnecting, false};
  }
  return std::nullopt;
}

void ConnectionSeams::attach() {
  if (attached()) return;
  subscription_ = container_.listen(connectionNotifierProvider,
                                    [this](const ConnectionState*, const ConnectionState&) {
                                      auto listeners = listeners_;
                                      for (auto& [id, l] : listeners) l();
                                    });
  container_.read(connectionNotifierProvider);
}

std::optional<system_tray::TrayConnectionStatus> ConnectionSeams::status() const {
  if (!attached()) return std::nullopt;
  return trayStatusOf(container_.read(connectionNotifierProvider));
}

tk::Future<void> ConnectionSeams::toggleConnection() {
  if (!attached()) return tk::makeReadyFuture();
  return container_.notifier(connectionNotifierProvider).toggleConnection();
}

int ConnectionSeams::addListener(std::function<void()> changed) {
  listeners_.emplace(next_, std::move(changed));
  return next_++;
}

void ConnectionSeams::removeListener(int handle) { listeners_.erase(handle); }

namespace {

// The connection's outcome as the quit path takes it: any feature's failure value.
tk::Future<window::QuitStepOutcome> asQuitStep(const tk::Future<ConnectionResult<tk::Unit>>& f) {
  return f.then([](const ConnectionResult<tk::Unit>& r) -> window::QuitStepOutcome {
    if (!r) return std::unexpected(r.error());
    return tk::Unit{};
  });
}

}  // namespace

tk::Future<window::QuitStepOutcome> ConnectionSeams::abortConnection() {
  if (!attached()) return tk::makeValueFuture(window::QuitStepOutcome(tk::Unit{}));
  return asQuitStep(container_.notifier(connectionNotifierProvider).abortConnection());
}

tk::Future<window::QuitStepOutcome> ConnectionSeams::restoreSystemProxy() {
  if (!attached()) return tk::makeValueFuture(window::QuitStepOutcome(tk::Unit{}));
  return asQuitStep(container_.notifier(connectionNotifierProvider).stopForQuit());
}

}  // namespace app::features::connection
