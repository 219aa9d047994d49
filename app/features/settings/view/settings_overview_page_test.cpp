// The settings page on the test display (Xvfb): drawn with the advanced section closed and open,
// the bound switches writing their preferences (the memory limit inverted), launch at login
// following its facility, and debug mode turned on only once its notice closed. Screenshots go
// to the build's artifacts/settings folder.
#include "app/features/settings/view/settings_overview_page.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/theme_controller.h"
#include "app/testing/accessibility.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/testing/display.h"

namespace app::features::settings {
namespace {

namespace loc = core::localization;

class FakeLaunchAtLogin final : public auto_start::LaunchAtLogin {
 public:
  Result setup(std::string, std::filesystem::path) override { return {}; }
  std::expected<bool, std::string> isEnabled() override { return enabled; }
  Result enable() override {
    if (fail) return std::unexpected(std::string("no autostart directory"));
    enabled = true;
    return {};
  }
  Result disable() override {
    enabled = false;
    return {};
  }
  bool enabled = false;
  bool fail = false;
};

void pump(Gtk::Window& window) {
  for (int i = 0; i < 6; ++i) {
    tk::drainMainLoop();
    while (gtk_events_pending()) gtk_main_iteration_do(false);
    gtk_container_check_resize(GTK_CONTAINER(window.gobj()));
  }
}

class SettingsOverviewPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    autoStart.build();
    tk::drainMainLoop();
    windowPtr = std::make_unique<Gtk::Window>();
    Gtk::Window& window = *windowPtr;
    window.set_default_size(600, 900);
    window.show();
    pump(window);
    page = std::make_unique<SettingsOverviewPage>(
        SettingsPageServices{&general, &locale, &translations, &theme, &autoStart, &analytics});
    window.add(*page);
    window.show_all();
    pump(window);
  }
  void TearDown() override {
    if (!windowPtr) return;
    windowPtr->hide();
    windowPtr->remove();
    page.reset();
    pump(*windowPtr);
    windowPtr.reset();
  }
  Gtk::Window& win() { return *windowPtr; }

  core::testing::TempDataHome home;
  std::unique_ptr<core::preferences::Store> store =
      tk::prefs::Preferences::load({.file = home.path() / "prefs.json", .keyPrefix = "vexlane."});
  core::preferences::PreferenceTextStoreAdapter textStore{*store};
  loc::LocalePreferences locale{textStore, {}, nullptr};
  loc::CurrentTranslations translations{locale};
  core::preferences::GeneralPreferences general{*store};
  core::theme::ThemePreferences theme{*store};
  FakeLaunchAtLogin facility;
  auto_start::AutoStartNotifier autoStart{facility, "Vexlane", "/usr/bin/vexlane"};
  core::analytics::AnalyticsController analytics{*store, {}, "", nullptr};
  std::unique_ptr<Gtk::Window> windowPtr;
  std::unique_ptr<SettingsOverviewPage> page;
};

TEST_F(SettingsOverviewPageTest, DrawsTheGroupsAndOpensTheAdvancedSection) {
  EXPECT_FALSE(page->advancedOpen());
  EXPECT_FALSE(page->advanced().get_reveal_child());
  ::app::core::testing::writeScreenshot(win(), "settings", "settings_page");
  page->advancedRow().clicked();
  pump(win());
  EXPECT_TRUE(page->advancedOpen());
  EXPECT_TRUE(page->advanced().get_reveal_child());
  EXPECT_EQ(page->advanced().get_transition_duration(), 200u);
  ::app::core::testing::writeScreenshot(win(), "settings", "settings_page_advanced");
  // The rows keep one margin: every row's leading icon starts where the language row's does,
  // and every switch ends where the others end, the crash-report row's included.
  std::vector<Gtk::Widget*> icons, switches;
  std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
    if (dynamic_cast<Gtk::Switch*>(&w)) switches.push_back(&w);
    if (dynamic_cast<Gtk::Image*>(&w) && w.get_name() != "settings-advanced-arrow") {
      icons.push_back(&w);
    }
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : c->get_children()) collect(*child);
    }
  };
  collect(*page);
  auto left = [&](Gtk::Widget& w) {
    int x = 0, y = 0;
    w.translate_coordinates(win(), 0, 0, x, y);
    return x;
  };
  ASSERT_GE(icons.size(), 4u);  // language, theme, closing; crash reports
  for (auto* icon : icons) EXPECT_EQ(left(*icon), left(*icons.front()));
  ASSERT_EQ(switches.size(), 7u);
  for (auto* s : switches) {
    EXPECT_EQ(left(*s) + s->get_allocated_width(),
              left(*switches.front()) + switches.front()->get_allocated_width())
        << ::app::testing::accessibleName(*s);
  }
  page->toggleAdvanced();
  EXPECT_FALSE(page->advanced().get_reveal_child());
}

TEST_F(SettingsOverviewPageTest, MemoryLimitIsTheOppositeOfItsStoredFlag) {
  auto* tile = page->memoryLimitTile();
  ASSERT_NE(tile, nullptr);
  EXPECT_FALSE(tile->toggle().get_active());  // disabled by default
  tile->toggle().set_active(true);
  EXPECT_EQ(store->getBool("disable_memory_limit"), false);
  tile->toggle().set_active(false);
  EXPECT_EQ(store->getBool("disable_memory_limit"), true);
  general.disableMemoryLimit.update(false);
  EXPECT_TRUE(tile->toggle().get_active());
}

TEST_F(SettingsOverviewPageTest, LaunchAtLoginFollowsTheFacility) {
  auto* tile = page->autoStartTile();
  ASSERT_NE(tile, nullptr);
  EXPECT_FALSE(tile->toggle().get_active());
  tile->toggle().set_active(true);
  pump(win());
  EXPECT_TRUE(facility.enabled);
  EXPECT_TRUE(tile->toggle().get_active());
  tile->toggle().set_active(false);
  pump(win());
  EXPECT_FALSE(facility.enabled);
  // A failed change leaves the switch as it was.
  facility.fail = true;
  tile->toggle().set_active(true);
  pump(win());
  EXPECT_FALSE(tile->toggle().get_active());
}

TEST_F(SettingsOverviewPageTest, DebugModeTurnsOnOnceItsNoticeClosesAnyWay) {
  for (int response :
       {static_cast<int>(Gtk::RESPONSE_OK), static_cast<int>(Gtk::RESPONSE_DELETE_EVENT)}) {
    general.debugMode.update(false);
    page->debugModeTile()->showValue(false);
    page->debugModeTile()->toggle().set_active(true);
    pump(win());
    EXPECT_FALSE(general.debugMode.state());  // not before the notice closed
    Gtk::MessageDialog* notice = nullptr;
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (auto* d = dynamic_cast<Gtk::MessageDialog*>(w); d && d->get_visible()) notice = d;
    }
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->property_text().get_value(), "Debug Mode");
    EXPECT_EQ(notice->property_secondary_text().get_value(),
              "Restart the app for applying this change");
    notice->response(response);
    pump(win());
    EXPECT_TRUE(general.debugMode.state()) << response;
    EXPECT_EQ(store->getBool("debug_mode"), true);
  }
  page->debugModeTile()->toggle().set_active(false);
  EXPECT_FALSE(general.debugMode.state());
}

TEST_F(SettingsOverviewPageTest, SilentStartAndCacheClearingWriteTheirKeys) {
  std::vector<SettingsSwitchTile*> tiles;
  std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
    if (auto* t = dynamic_cast<SettingsSwitchTile*>(&w)) tiles.push_back(t);
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : c->get_children()) collect(*child);
    }
  };
  collect(*page);
  // Launch at login, silent start, clearing the cache; then the advanced switches.
  ASSERT_GE(tiles.size(), 3u);
  tiles[1]->toggle().set_active(true);
  tiles[2]->toggle().set_active(true);
  EXPECT_EQ(store->getBool("silent_start"), true);
  EXPECT_EQ(store->getBool("auto_clear_cache_on_exit"), true);
}

// Every switch of the page, the advanced section's included, and every other control carries a
// name a screen reader can say: the switches have no text of their own.
TEST_F(SettingsOverviewPageTest, EveryControlHasAnAccessibleName) {
  page->advancedRow().clicked();
  pump(win());
  std::vector<Gtk::Switch*> switches;
  std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
    if (auto* s = dynamic_cast<Gtk::Switch*>(&w)) switches.push_back(s);
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : c->get_children()) collect(*child);
    }
  };
  collect(*page);
  // Launch at login, silent start, clearing the cache; crash reports, the IP check, the memory
  // limit and debug mode.
  EXPECT_EQ(switches.size(), 7u);
  for (auto* s : switches) {
    EXPECT_NE(::app::testing::accessibleName(*s), "") << s->get_name();
  }
  EXPECT_EQ(::app::testing::unnamedControls(*page), std::vector<std::string>{});
}

}  // namespace
}  // namespace app::features::settings
