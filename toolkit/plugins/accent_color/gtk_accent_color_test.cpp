#include "toolkit/plugins/accent_color/gtk_accent_color.h"

#include <gtest/gtest.h>

#include "toolkit/testing/display.h"

namespace tk::plugins {
namespace {

TEST(AccentColor, ReadsTheThemesSelectionColour) {
  ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
  GtkCssProvider* css = gtk_css_provider_new();
  ASSERT_TRUE(gtk_css_provider_load_from_data(css, "@define-color theme_selected_bg_color #336699;",
                                              -1, nullptr));
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_USER);
  GtkAccentColor source;
  auto color = source.accentColor();
  ASSERT_TRUE(color);
  EXPECT_NEAR(color->red, 0x33 / 255.0, 1e-6);
  EXPECT_NEAR(color->green, 0x66 / 255.0, 1e-6);
  EXPECT_NEAR(color->blue, 0x99 / 255.0, 1e-6);
  EXPECT_DOUBLE_EQ(color->alpha, 1.0);

  int changes = 0;
  source.addChangeListener([&] { ++changes; });
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "HighContrast", nullptr);
  EXPECT_EQ(changes, 1);
  g_object_unref(css);
}

}  // namespace
}  // namespace tk::plugins
