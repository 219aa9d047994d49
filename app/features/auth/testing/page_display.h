// A window on the test display (Xvfb) for the account and store pages (header-only): shows a
// widget at a size, runs the main loop until its layout is done or a condition holds, and writes
// screenshots into the build's artifacts folder ("artifacts/account/<name>.png").
#pragma once

#include <gtkmm/window.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "toolkit/async/main_loop.h"

namespace app::features::auth::testing {

class PageDisplay {
 public:
  // Fails the test when there is no display.
  bool open() {
    if (!::app::core::testing::openLightTestDisplay()) return false;
    window_ = std::make_unique<Gtk::Window>();
    return true;
  }
  ~PageDisplay() {
    if (window_) window_->remove();
  }

  Gtk::Window& window() { return *window_; }
  void show(Gtk::Widget& w, int width = 520, int height = 420) {
    window_->remove();
    window_->set_default_size(width, height);
    window_->resize(width, height);
    window_->add(w);
    window_->show_all();
    pump();
  }
  // Runs what is pending (main loop, the display's answers, GTK's events) until the window's
  // layout is done; waits for nothing still in flight.
  void pump() { ::app::core::testing::settleWindow(*window_); }
  // Pumps until `done` holds, checking it after each round; false when it does not within
  // `guard` (a safety net against a hung test, not a timer).
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    return tk::runUntil(
        [&] {
          ::app::core::testing::settleWindow(*window_, 1);
          return done();
        },
        guard);
  }
  void screenshot(const std::string& name) { screenshot(*window_, name); }
  void screenshot(Gtk::Window& window, const std::string& name) {
    ::app::core::testing::settleWindow(window);
    ::app::core::testing::writeScreenshot(window, "account", name);
  }

 private:
  std::unique_ptr<Gtk::Window> window_;
};

}  // namespace app::features::auth::testing
