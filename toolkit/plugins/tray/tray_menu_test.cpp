// Runs on a real display (Xvfb).
#include "toolkit/plugins/tray/tray_menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "toolkit/plugins/tray/tray.h"
#include "toolkit/testing/display.h"
#include "base/testing/temp_dir.h"
#include "toolkit/uiengine/plugin_registry.h"
#include "toolkit/uiengine/view.h"

namespace tk::plugins {
namespace {

class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "these tests need a display (run under Xvfb)";
  }
};

std::vector<GtkWidget*> children(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

TEST_F(TrayMenuTest, ItemsKeepOrderKindsAndStates) {
  std::vector<std::string> clicked;
  using Kind = TrayMenuItem::Kind;
  std::vector<TrayMenuItem> items = {
      {Kind::kNormal, "Dashboard", std::nullopt, false, false, std::nullopt,
       [&] { clicked.push_back("dashboard"); }},
      {Kind::kSeparator, "", std::nullopt, false, true, std::nullopt, nullptr},
      {Kind::kCheckbox, "Connecting", std::nullopt, false, true, std::nullopt,
       [&] { clicked.push_back("toggle"); }},
      {Kind::kCheckbox, "Smart mode", std::nullopt, true, false, "proxy",
       [&] { clicked.push_back("proxy"); }},
      {Kind::kNormal, "Heading", "assets/missing.ico", false, true, std::nullopt, nullptr},
  };
  GtkWidget* menu = buildTrayMenu(
      items, [](const std::string&) { return std::optional<std::filesystem::path>(); });
  auto widgets = children(menu);
  ASSERT_EQ(widgets.size(), items.size());
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(widgets[0])), "Dashboard");
  EXPECT_TRUE(gtk_widget_get_sensitive(widgets[0]));
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(widgets[1]));
  EXPECT_FALSE(gtk_widget_get_sensitive(widgets[1]));
  EXPECT_TRUE(GTK_IS_CHECK_MENU_ITEM(widgets[2]));
  EXPECT_FALSE(gtk_widget_get_sensitive(widgets[2]));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widgets[3])));
  EXPECT_STREQ(static_cast<const char*>(g_object_get_data(G_OBJECT(widgets[3]), "tk-tray-key")),
               "proxy");

  gtk_menu_item_activate(GTK_MENU_ITEM(widgets[0]));
  gtk_menu_item_activate(GTK_MENU_ITEM(widgets[3]));
  EXPECT_EQ(clicked, (std::vector<std::string>{"dashboard", "proxy"}));
  // A click does not flip the mark: it shows what the app last said.
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widgets[3])));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

TEST_F(TrayMenuTest, TrayRefusesIconsThatAreNotAssets) {
  const base::testing::TempDir tmp("tk-tray");
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "assets" / "icon.png") << "not really a picture";

  uiengine::PluginRegistry registry;
  auto registrar = registry.registrarForPlugin(kTrayPluginName);
  registerTrayPlugin(*registrar);
  auto tray = registry.find<Tray>();
  ASSERT_NE(tray, nullptr);
  // Without a view there is no asset directory, so no key resolves.
  EXPECT_FALSE(tray->setIcon("assets/icon.png"));
  EXPECT_FALSE(tray->popUpContextMenu());
  EXPECT_TRUE(tray->setContextMenu({}));
  EXPECT_TRUE(tray->destroy());
}

TEST_F(TrayMenuTest, TrayIconsComeFromTheProjectsAssets) {
  const base::testing::TempDir tmp("tk-tray");
  const std::filesystem::path& dir = tmp.path();
  std::filesystem::create_directories(dir / "assets" / "images");
  std::ofstream(dir / "assets" / "images" / "tray_icon.png") << "icon bytes";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view =
      uiengine::View::create(std::make_shared<uiengine::Project>(dir, "/nonexistent/app_ui.so"));
  gtk_container_add(GTK_CONTAINER(window), view->widget());
  registerTrayPlugin(*view->plugins().registrarForPlugin(kTrayPluginName));
  auto tray = view->plugins().find<Tray>();
  ASSERT_NE(tray, nullptr);

  EXPECT_TRUE(tray->setIcon("assets/images/tray_icon.png"));
  auto missing = tray->setIcon("assets/images/none.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("none.png"), std::string::npos);
  EXPECT_FALSE(tray->setIcon("../outside.png"));
  bool clicked = false;
  TrayMenuItem quit;
  quit.label = "Quit";
  quit.onClick = [&] { clicked = true; };
  EXPECT_TRUE(tray->setContextMenu({quit}));
  EXPECT_TRUE(tray->destroy());
  // A destroyed tray comes back with the next icon.
  EXPECT_TRUE(tray->setIcon("assets/images/tray_icon.png"));
  gtk_widget_destroy(window);
  tray.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(clicked);
}

}  // namespace
}  // namespace tk::plugins
