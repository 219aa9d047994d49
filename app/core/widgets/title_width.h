// Keeps a dialog at least as wide as its title needs, so the title bar shows the whole title
// instead of cutting it ("WeChat O… al Account"): the title's width in the window's font plus
// room for the title bar's buttons. Call after the title is set. Main loop thread only.
#pragma once

#include <gtkmm/window.h>

#include <algorithm>

namespace app::core::widgets {

// What a title bar takes besides its title: its close button and margins on both sides.
inline constexpr int kTitleBarExtra = 112;

// The width the window's title needs, in pixels.
inline int titleWidth(Gtk::Window& window) {
  auto layout = window.create_pango_layout(window.get_title());
  int width = 0, height = 0;
  layout->get_pixel_size(width, height);
  return width + kTitleBarExtra;
}

inline void fitTitle(Gtk::Window& window) {
  int width = -1, height = -1;
  window.get_size_request(width, height);
  window.set_size_request(std::max(width, titleWidth(window)), height);
}

}  // namespace app::core::widgets
