#include <gdk/gdk.h>

#include <memory>

#include "toolkit/plugins/screen/screen.h"
#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

Rect toRect(const GdkRectangle& r) { return Rect{r.x, r.y, r.width, r.height}; }

class GdkScreenQuery : public ScreenQuery {
 public:
  std::vector<Display> displays() override {
    std::vector<Display> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      Display d;
      d.index = i;
      if (const char* model = gdk_monitor_get_model(monitor)) d.name = model;
      GdkRectangle r;
      gdk_monitor_get_geometry(monitor, &r);
      d.bounds = toRect(r);
      gdk_monitor_get_workarea(monitor, &r);
      d.workArea = toRect(r);
      d.scaleFactor = gdk_monitor_get_scale_factor(monitor);
      d.primary = monitor == primary;
      out.push_back(std::move(d));
    }
    return out;
  }

  std::optional<Display> primaryDisplay() override {
    auto all = displays();
    if (all.empty()) return std::nullopt;
    for (const Display& d : all) {
      if (d.primary) return d;
    }
    return all.front();
  }

  std::optional<Point> cursorPosition() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    Point p;
    gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
    return p;
  }
};

}  // namespace

void registerScreenPlugin(uiengine::PluginRegistrar& registrar) {
  registrar.publish<ScreenQuery>(std::make_shared<GdkScreenQuery>());
}

}  // namespace tk::plugins
