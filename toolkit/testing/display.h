// Opens the test display (Xvfb) for GTK. Parallel test processes all connect to one display, and
// a server busy with a burst of new clients refuses some of them, so the display is asked again
// for a bounded time before the test gives up. Header-only; used only by *_test.cpp files.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace tk::testing {

// True once GTK has its display; false without DISPLAY or when it cannot be opened in `limit`.
inline bool openTestDisplay(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (g_getenv("DISPLAY") == nullptr && g_getenv("WAYLAND_DISPLAY") == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!gtk_init_check(nullptr, nullptr)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace tk::testing
