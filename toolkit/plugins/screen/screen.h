// The monitors of the desktop, for sizing and placing the window. Published by the screen-query
// plug-in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "toolkit/plugins/geometry.h"

namespace tk::uiengine {
class PluginRegistrar;
}

namespace tk::plugins {

inline constexpr char kScreenPluginName[] = "screen";

struct Display {
  int index = 0;     // position in the display's monitor list
  std::string name;  // the monitor's model, or empty
  Rect bounds;       // in the desktop's logical coordinates
  Rect workArea;     // bounds minus panels and docks
  int scaleFactor = 1;
  bool primary = false;
};

class ScreenQuery {
 public:
  virtual ~ScreenQuery() = default;
  virtual std::vector<Display> displays() = 0;
  // The primary monitor, or the first one when the desktop names none; nothing without monitors.
  virtual std::optional<Display> primaryDisplay() = 0;
  // The pointer's position on the desktop, when a pointer exists.
  virtual std::optional<Point> cursorPosition() = 0;
};

// Publishes the GDK implementation of ScreenQuery.
void registerScreenPlugin(uiengine::PluginRegistrar& registrar);

}  // namespace tk::plugins
