#include "app/features/window/notifier/close_request_handler.h"

namespace app::features::window {

using core::preferences::ActionsAtClosing;

CloseRequestHandler::CloseRequestHandler(WindowNotifier& window,
                                         ActionAtCloseNotifier& actionAtClose,
                                         ClosingDialogPresenter& dialog,
                                         std::function<bool()> shellMounted)
    : window_(window),
      actionAtClose_(actionAtClose),
      dialog_(dialog),
      shellMounted_(std::move(shellMounted)) {}

tk::Future<void> CloseRequestHandler::onWindowClose() {
  if (!shellMounted_ || !shellMounted_()) {
    co_await window_.quit();
    co_return;
  }
  switch (actionAtClose_.state()) {
    case ActionsAtClosing::hide:
      co_await window_.close();
      break;
    case ActionsAtClosing::exit:
      co_await window_.quit();
      break;
    case ActionsAtClosing::ask: {
      if (*dialogOpen_) co_return;
      *dialogOpen_ = true;
      tk::Future<void> shown;
      try {
        shown = dialog_.show();
      } catch (...) {
        shown = tk::makeErrorFuture<void>(std::current_exception());
      }
      // The flag is cleared however the dialog ended, so the next request can ask again. The
      // awaited future is named: g++ 12 may destroy a capturing temporary inside a co_await
      // expression twice.
      auto open = dialogOpen_;
      tk::Future<void> gone = shown.whenComplete([open] { *open = false; });
      co_await gone;
      break;
    }
  }
}

}  // namespace app::features::window
