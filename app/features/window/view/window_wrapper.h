// The view element that turns the window's close button into the user's chosen close action.
// It draws its child unchanged. While it exists it listens to the window manager; after its
// first frame it makes the close button only report a close request, which `CloseRequestHandler`
// then answers. Main loop thread only; the handler's parts must outlive it.
#pragma once

#include <gtkmm/eventbox.h>

#include <memory>

#include "app/core/logger/logger.h"
#include "app/features/window/notifier/close_request_handler.h"
#include "toolkit/plugins/window_manager/window_manager.h"

namespace app::features::window {

class WindowWrapper final : public Gtk::EventBox,
                            public tk::plugins::WindowListener,
                            public core::logger::PresLogger {
 public:
  WindowWrapper(std::shared_ptr<tk::plugins::WindowManager> windowManager,
                std::unique_ptr<CloseRequestHandler> handler, Gtk::Widget& child);
  ~WindowWrapper() override;

  void onWindowClose() override;
  const CloseRequestHandler& handler() const { return *handler_; }

 private:
  std::shared_ptr<tk::plugins::WindowManager> windowManager_;
  std::unique_ptr<CloseRequestHandler> handler_;
  sigc::connection firstFrame_;
};

}  // namespace app::features::window
