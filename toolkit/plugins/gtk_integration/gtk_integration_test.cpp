#include "toolkit/plugins/gtk_integration/gtk_integration.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "toolkit/testing/display.h"
#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

TEST(GtkIntegration, BrightnessFollowsSchemePreferenceAndThemeName) {
  struct Case {
    const char* theme;
    bool preferDark;
    const char* scheme;
    Brightness expected;
  };
  const Case cases[] = {
      {"Adwaita", false, "default", Brightness::kLight},
      {"Adwaita", false, "prefer-dark", Brightness::kDark},
      {"Adwaita", true, "", Brightness::kDark},
      {"Adwaita-dark", false, "", Brightness::kDark},
      {"Yaru-Dark", false, "prefer-light", Brightness::kDark},
      {"Adwaita:dark", false, "", Brightness::kDark},
      {"Darkness", false, "", Brightness::kLight},
      {"", false, "", Brightness::kLight},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brightnessFrom(c.theme, c.preferDark, c.scheme), c.expected) << c.theme;
  }
}

TEST(GtkIntegration, ClipboardTextRoundTrips) {
  ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
  uiengine::PluginRegistry registry;
  registerGtkIntegrationPlugin(*registry.registrarForPlugin(kGtkIntegrationPluginName));
  auto desktop = registry.find<DesktopIntegration>();
  ASSERT_NE(desktop, nullptr);

  desktop->setClipboardText("sing-box://import-remote-profile?url=x");
  std::optional<std::optional<std::string>> read;
  desktop->readClipboardText([&](std::optional<std::string> text) { read = text; });
  for (int i = 0; i < 1000 && !read; ++i) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "sing-box://import-remote-profile?url=x");

  // A theme switch is reported to listeners.
  int changes = 0;
  auto handle = desktop->addBrightnessListener([&] { ++changes; });
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(desktop->brightness(), Brightness::kDark);
  desktop->removeBrightnessListener(handle);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace tk::plugins
