// The set-up the GTK tests share (header-only; tests only): the shared test display opened for
// gtkmm with animations off and the app's light theme applied, a settle step that lets the
// main loop and GTK's pending events run until a window's layout is done, and the window a page
// test shows its page in.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <cstdlib>

#include "app/core/testing/screenshot.h"
#include "app/core/theme/theme_controller.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/testing/display.h"

namespace app::core::testing {

inline ::testing::AssertionResult openLightTestDisplay() {
  setenv("NO_AT_BRIDGE", "1", 0);
  if (!tk::testing::openTestDisplay()) {
    return ::testing::AssertionFailure() << "these tests need a display (run under Xvfb)";
  }
  Gtk::Main::init_gtkmm_internals();
  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  if (auto theme = core::theme::applyTheme(core::theme::AppThemeMode::light); !theme) {
    return ::testing::AssertionFailure() << "the light theme: " << theme.error();
  }
  return ::testing::AssertionSuccess();
}

// Runs the main loop and GTK's pending events `rounds` times, checking `window`'s size after each.
// Each round first waits for the display server to answer what was asked of it (mapping, sizes),
// so its events are among the pending ones: a round trip, not a timer.
inline void settleWindow(Gtk::Window& window, int rounds = 20) {
  for (int i = 0; i < rounds; ++i) {
    tk::drainMainLoop();
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(false);
    gtk_container_check_resize(GTK_CONTAINER(window.gobj()));
  }
}

// The window a page test shows its page in: the app window's size, settled `rounds` times per
// step, and at its end hidden, emptied and settled before it goes, so the page's last redraws
// and idle calls run while the window still exists.
class PageTestWindow : public Gtk::Window {
 public:
  PageTestWindow(int width, int height, int rounds = 20) : rounds_(rounds) {
    set_default_size(width, height);
  }
  ~PageTestWindow() override {
    hide();
    if (get_child()) remove();
    settle();
  }
  // Shows `page` as the window's only child and settles.
  void showPage(Gtk::Widget& page) {
    add(page);
    page.show();
    show();
    settle();
  }
  void settle() { settleWindow(*this, rounds_); }

 private:
  int rounds_;
};

}  // namespace app::core::testing
