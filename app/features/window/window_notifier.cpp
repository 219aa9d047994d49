#include "app/features/window/window_notifier.h"

#include <stdexcept>
#include <string>

namespace app::features::window {
namespace {

void check(const tk::plugins::WindowManager::Result& result) {
  if (!result) throw std::runtime_error(result.error());
}

// Runs a step that answers a future; a synchronous throw becomes the future's error.
template <class F>
tk::Future<void> guarded(F step) {
  try {
    return step();
  } catch (...) {
    return tk::makeErrorFuture<void>(std::current_exception());
  }
}

}  // namespace

WindowNotifier::WindowNotifier(WindowNotifierPorts ports) : ports_(ports) {
  if (ports_.window == nullptr) throw std::invalid_argument("the window service needs a window");
  if (ports_.clock == nullptr) ports_.clock = &tk::Clock::system();
}

tk::Future<void> WindowNotifier::build() {
  return guarded([this] {
    check(ports_.window->initialize());
    check(ports_.window->setMinimumSize(kMinimumWindowSize));
    check(ports_.window->setSize(kWindowSize));
    return tk::makeReadyFuture();
  });
}

tk::Future<void> WindowNotifier::open(bool focus) {
  return guarded([this, focus] {
    check(ports_.window->show());
    if (focus) check(ports_.window->focus());
    return tk::makeReadyFuture();
  });
}

tk::Future<void> WindowNotifier::close() {
  return guarded([this] {
    check(ports_.window->hide());
    return tk::makeReadyFuture();
  });
}

tk::Future<void> WindowNotifier::quit() {
  const auto& log = loggy();
  if (ports_.account != nullptr) {
    try {
      auto cleanUp = [this] { return ports_.account->handleAppClose(); };
      tk::Future<void> cleaned = guarded(cleanUp);
      co_await cleaned;
    } catch (...) {
      log.warning("error during client cache cleanup on quit", std::current_exception());
    }
  }
  if (ports_.connection != nullptr) {
    // The time limit does not cancel the abort: it may still be running when the window goes.
    try {
      auto abort = [this] { return ports_.connection->abortConnection(); };
      tk::Future<void> aborted = guarded(abort).timeout(kQuitConnectionLimit, *ports_.clock);
      co_await aborted;
    } catch (...) {
      log.warning("error aborting connection on quit", std::current_exception());
    }
    try {
      auto restore = [this] { return ports_.connection->restoreSystemProxy(); };
      tk::Future<void> restored = guarded(restore).timeout(kQuitConnectionLimit, *ports_.clock);
      co_await restored;
    } catch (...) {
      log.warning("error restoring system proxy on quit", std::current_exception());
    }
  }
  if (ports_.tray != nullptr) {
    std::string failure;
    try {
      auto removed = ports_.tray->destroy();
      if (!removed) failure = removed.error();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A stale icon is far better than an app that cannot be quit: go on to the window.
    if (!failure.empty()) log.warning("error removing tray icon on quit: " + failure);
  }
  auto destroyed = ports_.window->destroy();
  if (!destroyed) {
    log.warning("error destroying window on quit: " + destroyed.error());
    if (ports_.exit != nullptr) ports_.exit->exit();
  }
}

}  // namespace app::features::window
