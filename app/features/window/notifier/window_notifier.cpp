#include "app/features/window/notifier/window_notifier.h"

#include <stdexcept>
#include <string>

#include "toolkit/async/result.h"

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

// Waits for a step of quitting for at most the quit's limit and logs `line` when it failed or
// came too late. The limit does not cancel the step: it may still be running when the window goes.
tk::Future<void> awaitQuitStep(tk::Future<QuitStepOutcome> step, std::string line,
                               const core::logger::Logger& log, tk::Clock& clock) {
  const auto pending = tk::valueWithin(step, kQuitConnectionLimit, clock);
  const std::optional<QuitStepOutcome> outcome = co_await pending;
  if (!outcome) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kQuitConnectionLimit);
    log.warning(line + ": timed out after " + std::to_string(limit.count()) + " ms");
  } else if (!*outcome) {
    log.warning(line, outcome->error());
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
    const auto cleaned = ports_.account->handleAppClose();
    const QuitStepOutcome outcome = co_await cleaned;
    if (!outcome) log.warning("error during client cache cleanup on quit", outcome.error());
  }
  if (ports_.connection != nullptr) {
    const auto aborted = awaitQuitStep(ports_.connection->abortConnection(),
                                       "error aborting connection on quit", log, *ports_.clock);
    co_await aborted;
    const auto restored = awaitQuitStep(ports_.connection->restoreSystemProxy(),
                                        "error restoring system proxy on quit", log, *ports_.clock);
    co_await restored;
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
