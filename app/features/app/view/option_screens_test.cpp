// The options, quick-settings and settings screens as the root view routes them (Xvfb): each
// shows its own page with its services (the options page with its menu in the app bar and the
// section of its query), the quick-settings sheet closes after a choice, on Escape and when it
// opens the options page (which then comes on top, back returning below), and leaving the
// options page closes its dialog. Screenshots go to the build's artifacts/shell folder.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/navigation/nested_app_bar.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/router/bottom_sheet_page.h"
#include "app/core/router/routes.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/app/view/app.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/view/config_options_page.h"
#include "app/features/config_option/view/preference_tile.h"
#include "app/features/config_option/view/quick_settings_modal.h"
#include "app/features/settings/view/settings_dialogs.h"
#include "app/testing/accessibility.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/prefs/secret_store.h"
#include "toolkit/testing/display.h"

namespace app::features::app {
namespace {

namespace router = core::router;

template <class W>
std::vector<W*> findVisible(Gtk::Widget& root) {
  std::vector<W*> out;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (auto* typed = dynamic_cast<W*>(&w); typed && w.is_visible()) out.push_back(typed);
    if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return out;
}

class OptionScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    store = core::preferences::loadSharedPreferences(home.path(), secrets);
    general = std::make_unique<core::preferences::GeneralPreferences>(*store);
    general->introCompleted.update(true);
    textStore = std::make_unique<core::preferences::PreferenceTextStoreAdapter>(*store);
    locale = std::make_unique<core::localization::LocalePreferences>(
        *textStore, std::vector<core::localization::DeviceLocale>{},
        [](std::string_view, std::string_view) {});
    ASSERT_TRUE(core::localization::preloadTranslations(*locale));
    theme = std::make_unique<core::theme::ThemePreferences>(*store);
    container = std::make_unique<tk::state::Container>(std::vector<tk::state::Override>{
        core::preferences::sharedPreferencesProvider.overrideWithValue(store.get())});
    AppServices services;
    services.general = general.get();
    services.locale = locale.get();
    services.deepLinks = &deepLinks;
    services.options = container.get();
    services.settings.general = general.get();
    services.settings.locale = locale.get();
    services.settings.theme = theme.get();
    window = std::make_unique<Gtk::Window>();
    app = std::make_unique<App>(std::move(services));
    window->add(app->widget());
    window->set_default_size(868, 720);
    window->show();
    settle();
  }
  void TearDown() override {
    if (app && window) window->remove();
    app.reset();
    settle();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      tk::drainMainLoop();
      while (gtk_events_pending()) gtk_main_iteration_do(false);
      if (window) gtk_container_check_resize(GTK_CONTAINER(window->gobj()));
    }
  }

  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store;
  std::unique_ptr<core::preferences::GeneralPreferences> general;
  std::unique_ptr<core::preferences::PreferenceTextStoreAdapter> textStore;
  std::unique_ptr<core::localization::LocalePreferences> locale;
  std::unique_ptr<core::theme::ThemePreferences> theme;
  std::unique_ptr<tk::state::Container> container;
  router::DeepLinkNotifier deepLinks;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<App> app;
};

TEST_F(OptionScreensTest, EachScreenShowsItsOwnPage) {
  router::ConfigOptionsRoute("fragment").push(app->router());
  settle();
  auto pages = findVisible<config_option::ConfigOptionsPage>(app->widget());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(tk::runUntil([&] {
    settle();
    return pages[0]->scrollTarget().has_value();
  }));
  EXPECT_EQ(findVisible<Gtk::MenuButton>(app->widget()).size(), 1u);
  ::app::core::testing::writeScreenshot(*window, "shell", "shell-868-config-options");

  app->router().go(router::SettingsRoute().location());
  settle();
  EXPECT_EQ(findVisible<settings::SettingsOverviewPage>(app->widget()).size(), 1u);
  EXPECT_TRUE(findVisible<config_option::ConfigOptionsPage>(app->widget()).empty());
  ::app::core::testing::writeScreenshot(*window, "shell", "shell-868-settings");

  router::QuickSettingsRoute().push(app->router());
  settle();
  auto sheets = findVisible<config_option::QuickSettingsModal>(app->widget());
  ASSERT_EQ(sheets.size(), 1u);
  ::app::core::testing::writeScreenshot(*window, "shell", "shell-868-quick-settings");
  sheets[0]->rows()[0]->set_active(true);
  settle();
  EXPECT_EQ(container->read(config_option::ConfigOptions::serviceMode),
            singbox::ServiceMode::proxy);
  EXPECT_EQ(app->router().location(), "/settings");
  EXPECT_TRUE(findVisible<config_option::QuickSettingsModal>(app->widget()).empty());
}

TEST_F(OptionScreensTest, QuickSettingsOpenTheOptionsPage) {
  router::QuickSettingsRoute().push(app->router());
  settle();
  auto sheets = findVisible<config_option::QuickSettingsModal>(app->widget());
  ASSERT_EQ(sheets.size(), 1u);
  Gtk::Button* all = sheets[0]->allOptionsRow();
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->is_visible());
  all->clicked();
  settle();
  EXPECT_EQ(app->router().location(), router::ConfigOptionsRoute().location());
  EXPECT_EQ(findVisible<config_option::ConfigOptionsPage>(app->widget()).size(), 1u);
  // The sheet went: the options page is on top, and back returns to where the sheet was opened.
  EXPECT_TRUE(findVisible<config_option::QuickSettingsModal>(app->widget()).empty());
  EXPECT_TRUE(findVisible<router::BottomSheet>(app->widget()).empty());
  ::app::core::testing::writeScreenshot(*window, "shell", "shell-868-options-from-quick-settings");
  ASSERT_TRUE(app->router().canPop());
  app->router().pop();
  settle();
  EXPECT_EQ(app->router().location(), "/");
  EXPECT_TRUE(findVisible<config_option::ConfigOptionsPage>(app->widget()).empty());
}

// The options page opened from the sheet, as a keyboard user reaches a tile below its fold: Tab
// by Tab the focus walks the page's tiles (not the shell under it) and the page follows it, so
// the tile is in view and a screen reader finds it among the shown nodes.
TEST_F(OptionScreensTest, TheKeyboardReachesTheOptionsPageTilesBelowTheFold) {
  window->resize(868, 480);
  router::QuickSettingsRoute().push(app->router());
  settle();
  auto sheets = findVisible<config_option::QuickSettingsModal>(app->widget());
  ASSERT_EQ(sheets.size(), 1u);
  ::app::testing::focusWindow(*window);
  sheets[0]->allOptionsRow()->clicked();
  settle();
  config_option::PreferenceTile* mixed = nullptr;
  for (auto* t : findVisible<config_option::PreferenceTile>(app->widget())) {
    if (t->titleLabel().get_text() == "Mixed Port") mixed = t;
  }
  ASSERT_NE(mixed, nullptr);
  auto showing = [](Gtk::Widget& w) {
    AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(w.gobj()));
    const bool shown = atk_state_set_contains_state(states, ATK_STATE_SHOWING);
    g_object_unref(states);
    return shown;
  };
  EXPECT_FALSE(showing(*mixed));
  for (int i = 0; i < 200 && !mixed->has_focus(); ++i) {
    ::app::testing::pressKey(*window, GDK_KEY_Tab);
    settle();
  }
  ASSERT_TRUE(mixed->has_focus());
  EXPECT_TRUE(showing(*mixed));
  ::app::core::testing::writeScreenshot(*window, "shell", "shell-868-options-mixed-port-focused");
}

TEST_F(OptionScreensTest, EscapeClosesTheQuickSettingsSheet) {
  router::QuickSettingsRoute().push(app->router());
  settle();
  ASSERT_EQ(findVisible<config_option::QuickSettingsModal>(app->widget()).size(), 1u);
  // The key as the window gets it: it goes to the focus, which the sheet took when shown.
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = GDK_WINDOW(g_object_ref(window->get_window()->gobj()));
  key->key.keyval = GDK_KEY_Escape;
  key->key.send_event = TRUE;
  gdk_event_set_device(
      key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(GTK_WIDGET(window->gobj()), key);
  gdk_event_free(key);
  settle();
  EXPECT_TRUE(findVisible<config_option::QuickSettingsModal>(app->widget()).empty());
  EXPECT_EQ(app->router().location(), "/");
}

// A dialog opened from the options page goes with the page, however fast the page is left.
TEST_F(OptionScreensTest, LeavingTheOptionsPageClosesItsDialog) {
  router::ConfigOptionsRoute().push(app->router());
  settle();
  config_option::PreferenceTile* tile = nullptr;
  for (auto* t : findVisible<config_option::PreferenceTile>(app->widget())) {
    if (t->titleLabel().get_text() == "Connection Test URL") tile = t;
  }
  ASSERT_NE(tile, nullptr);
  auto openDialogs = [] {
    int open = 0;
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<settings::SettingsInputDialog*>(w) != nullptr && w->get_visible()) ++open;
    }
    return open;
  };
  tile->clicked();
  settle();
  ASSERT_EQ(openDialogs(), 1);
  ASSERT_TRUE(app->router().canPop());
  app->router().pop();
  settle();
  EXPECT_TRUE(findVisible<config_option::ConfigOptionsPage>(app->widget()).empty());
  EXPECT_EQ(openDialogs(), 0);
}

}  // namespace
}  // namespace app::features::app
