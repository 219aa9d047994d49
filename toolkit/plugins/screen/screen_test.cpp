#include "toolkit/plugins/screen/screen.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "toolkit/testing/display.h"
#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

TEST(ScreenQuery, ReportsTheDisplaysMonitors) {
  ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
  uiengine::PluginRegistry registry;
  registerScreenPlugin(*registry.registrarForPlugin(kScreenPluginName));
  auto screen = registry.find<ScreenQuery>();
  ASSERT_NE(screen, nullptr);
  auto displays = screen->displays();
  ASSERT_FALSE(displays.empty());
  GdkRectangle first;
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &first);
  EXPECT_EQ(displays[0].bounds, (Rect{first.x, first.y, first.width, first.height}));
  EXPECT_GE(displays[0].scaleFactor, 1);
  EXPECT_LE(displays[0].workArea.width, displays[0].bounds.width);
  auto primary = screen->primaryDisplay();
  ASSERT_TRUE(primary);
  EXPECT_GT(primary->bounds.width, 0);
  EXPECT_TRUE(screen->cursorPosition());
}

}  // namespace
}  // namespace tk::plugins
