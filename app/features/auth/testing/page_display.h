// A window on the test display (Xvfb) for the account and store pages (header-only): shows a
// widget at a size, drains the main loop and writes screenshots into the build's artifacts folder
// ("artifacts/account/<name>.png").
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/theme/theme_controller.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/testing/display.h"

namespace app::features::auth::testing {

class PageDisplay {
 public:
  // Fails the test when there is no display.
  bool open() {
    setenv("NO_AT_BRIDGE", "1", 0);
    if (!tk::testing::openTestDisplay()) return false;
    Gtk::Main::init_gtkmm_internals();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    if (!core::theme::applyTheme(core::theme::AppThemeMode::light)) return false;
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
  void pump() {
    tk::runUntil([] { return false; }, std::chrono::milliseconds(100));
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
  }
  void screenshot(const std::string& name) { screenshot(*window_, name); }
  void screenshot(Gtk::Window& window, const std::string& name) {
    pump();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, window.get_allocated_width(),
                                               window.get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    cr->set_source_rgb(1, 1, 1);
    cr->paint();
    gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
    const auto dir = std::filesystem::path(VEX_BINARY_DIR) / "artifacts" / "account";
    std::filesystem::create_directories(dir);
    surface->write_to_png((dir / (name + ".png")).string());
    EXPECT_GT(std::filesystem::file_size(dir / (name + ".png")), 0u);
  }

 private:
  std::unique_ptr<Gtk::Window> window_;
};

}  // namespace app::features::auth::testing
