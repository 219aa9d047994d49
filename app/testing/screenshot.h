// Screenshots of the GTK tests: a widget drawn on white into
// <build>/artifacts/<folder>/<name>.png (header-only; tests only).
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/widget.h>

#include <filesystem>
#include <string>

namespace app::testing {

inline void writeScreenshot(Gtk::Widget& widget, const std::string& folder,
                            const std::string& name) {
  const int width = std::max(1, widget.get_allocated_width());
  const int height = std::max(1, widget.get_allocated_height());
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgb(1, 1, 1);
  cr->paint();
  gtk_widget_draw(widget.gobj(), cr->cobj());
  const auto dir = std::filesystem::path(VEX_BINARY_DIR) / "artifacts" / folder;
  std::filesystem::create_directories(dir);
  const auto file = dir / (name + ".png");
  surface->write_to_png(file.string());
  EXPECT_GT(std::filesystem::file_size(file), 0u);
}

}  // namespace app::testing
