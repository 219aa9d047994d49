// Screenshots of the GTK tests: a widget drawn on white into
// <build>/artifacts/<folder>/<name>.png; and the search for a named widget below a root
// (header-only; tests only).
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/container.h>
#include <gtkmm/widget.h>

#include <filesystem>
#include <string>

#include "base/testing/test_paths.h"

namespace app::core::testing {

// The first widget of type W named `name` at or below `root` (depth first), or nullptr.
template <class W>
W* findNamed(Gtk::Widget& root, const std::string& name) {
  if (auto* typed = dynamic_cast<W*>(&root); typed && root.get_name() == name) return typed;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      if (auto* found = findNamed<W>(*child, name)) return found;
    }
  }
  return nullptr;
}

inline void writeScreenshot(Gtk::Widget& widget, const std::string& folder,
                            const std::string& name) {
  const int width = std::max(1, widget.get_allocated_width());
  const int height = std::max(1, widget.get_allocated_height());
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgb(1, 1, 1);
  cr->paint();
  gtk_widget_draw(widget.gobj(), cr->cobj());
  const auto dir = std::filesystem::path(::base::testing::binaryDir()) / "artifacts" / folder;
  std::filesystem::create_directories(dir);
  const auto file = dir / (name + ".png");
  surface->write_to_png(file.string());
  EXPECT_GT(std::filesystem::file_size(file), 0u);
}

}  // namespace app::core::testing
