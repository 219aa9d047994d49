#include "app/features/window/view/window_wrapper.h"

namespace app::features::window {

WindowWrapper::WindowWrapper(std::shared_ptr<tk::plugins::WindowManager> windowManager,
                             std::unique_ptr<CloseRequestHandler> handler, Gtk::Widget& child)
    : windowManager_(std::move(windowManager)), handler_(std::move(handler)) {
  set_visible_window(false);
  set_hexpand(true);
  set_vexpand(true);
  add(child);
  windowManager_->addListener(this);
  // Until the first frame is drawn the close button still closes the window: there is nothing
  // yet that could answer a request.
  firstFrame_ = signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        firstFrame_.disconnect();
        if (auto prevented = windowManager_->setPreventClose(true); !prevented) {
          loggy().warning("cannot keep the close button from closing the window: " +
                          prevented.error());
        }
        return false;
      },
      false);
}

WindowWrapper::~WindowWrapper() {
  firstFrame_.disconnect();
  windowManager_->removeListener(this);
}

void WindowWrapper::onWindowClose() {
  handler_->onWindowClose().catchError([](std::exception_ptr e) {
    core::logger::Logger::named("WindowWrapper").error("error handling window close", e);
  });
}

}  // namespace app::features::window
