// The intro: Start (once, crash reports turned off again when the user switched them off, a
// failed write keeps it pressed) and the region choice started once per showing, without a
// display; the page drawn on the test display (Xvfb) with its terms link and Start, with a
// screenshot into the build's artifacts/intro folder.
#include "app/features/intro/view/intro_page.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/screenshot.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/theme_controller.h"
#include "base/testing/test_paths.h"
#include "toolkit/prefs/secret_store.h"
#include "toolkit/testing/display.h"

namespace app::features::intro {
namespace {

using State = core::analytics::AnalyticsController::State;

// Matches part of a line, so callers need not know the prefix the printer adds.
bool logged(const core::testing::RecordingPrinter& logs, const std::string& text) {
  for (const auto& line : logs.texts()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Supplies the controller's dependencies from a temporary data folder and counts how often they
// are used. The callbacks from deps() point back to the rig, so the rig must outlive the
// controller that receives them.
struct IntroRig {
  // The store is opened from `home` and `secrets`, which are declared before it and therefore
  // already exist.
  IntroRig() : store(core::preferences::loadSharedPreferences(home.path(), secrets)) {}
  IntroController::Deps deps() {
    return {.autoSelectRegion =
                [this] {
                  ++choices;
                  return tk::makeReadyFuture();
                },
            .analytics = analytics.get(),
            .completeIntro =
                [this] {
                  ++writes;
                  // Read at call time, so a test may change it after the rig is built.
                  return writeSucceeds;
                }};
  }
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store;
  // Holds on to the store, so it is declared later and destroyed earlier.
  std::unique_ptr<core::analytics::AnalyticsController> analytics =
      std::make_unique<core::analytics::AnalyticsController>(
          *store, core::app_info::AppInfoEntity{}, "", nullptr);
  int choices = 0;
  int writes = 0;
  bool writeSucceeds = true;
};

TEST(IntroControllerTest, StartCompletesOnceAndTurnsCrashReportsOffAsChosen) {
  for (bool reportsOn : {true, false}) {
    IntroRig rig;
    if (!reportsOn) rig.analytics->disableAnalytics();
    // Drops the log lines of the set-up, so the message looked for below has to come from start().
    rig.logs->records.clear();
    IntroController intro(rig.deps());
    int told = 0;
    intro.addListener([&] { ++told; });
    intro.start();
    // The second call returns at the started check, before the listeners and the write, which is
    // why both counters stay at 1.
    intro.start();
    EXPECT_TRUE(intro.started());
    EXPECT_EQ(rig.writes, 1) << "pressing Start twice writes intro_completed once";
    EXPECT_EQ(told, 1);
    // With reports on, start() leaves analytics alone. With reports off, it disables them again
    // and logs that it did.
    EXPECT_EQ(logged(*rig.logs, "disabling analytics per user request"), !reportsOn);
    EXPECT_EQ(rig.analytics->state(), reportsOn ? State::on : State::off);
  }
}

TEST(IntroControllerTest, AFailedWriteKeepsStartPressedAndTheChoiceRunsOnce) {
  IntroRig rig;
  // completeIntro now returns false, which start() logs as an error without taking back the
  // started state.
  rig.writeSucceeds = false;
  IntroController intro(rig.deps());
  intro.pageBuilt();
  intro.pageBuilt();  // a change of language builds the page again
  // The second pageBuilt() finds the stored future and returns, although that future was ready
  // from the beginning.
  EXPECT_EQ(rig.choices, 1);
  intro.start();
  intro.start();
  EXPECT_TRUE(intro.started());
  EXPECT_EQ(rig.writes, 1) << "Start cannot be pressed again after a failed write";
}

// Accepts writes without storing them, and its region stays `other`. That is enough for the region
// tile to be drawn.
class FixedRegion final : public common::RegionSettings {
 public:
  utils::Region region() const override { return utils::Region::other; }
  std::expected<void, std::string> updateRegion(utils::Region) override { return {}; }
  std::expected<void, std::string> resetDirectDnsAddress() override { return {}; }
  int addListener(std::function<void()>) override { return 0; }
  void removeListener(int) override {}
};

TEST(IntroPageTest, DrawsTheIntroOpensTheTermsAndStarts) {
  // Keeps GTK from connecting to the accessibility bus, so it must be set before the display is
  // opened. The final 0 leaves a value already in the environment unchanged.
  setenv("NO_AT_BRIDGE", "1", 0);
  ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
  // Registers the gtkmm wrapper types, since the test creates no Gtk::Main or Gtk::Application
  // that would do so.
  Gtk::Main::init_gtkmm_internals();
  // Without animations the screenshot does not catch a widget in the middle of a transition.
  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  ASSERT_TRUE(core::theme::applyTheme(core::theme::AppThemeMode::light));
  IntroRig rig;
  core::preferences::PreferenceTextStoreAdapter text(*rig.store);
  core::localization::LocalePreferences locale(text, {}, [](std::string_view, std::string_view) {});
  ASSERT_TRUE(core::localization::preloadTranslations(locale));
  core::localization::CurrentTranslations translations(locale);
  FixedRegion region;
  IntroController intro(rig.deps());
  // Declared outside the block below, because the page's openUrl callback writes to it by
  // reference.
  std::vector<std::string> opened;
  {
    // The window is declared before the page, so the page is destroyed first. Both go before the
    // controller, which the page's destructor still calls.
    Gtk::Window window;
    window.set_default_size(868, 720);
    IntroPage page({.controller = &intro,
                    .locale = &locale,
                    .translations = &translations,
                    .region = &region,
                    .analytics = rig.analytics.get(),
                    .openUrl = [&](const std::string& url) { opened.push_back(url); },
                    .termsUrl = "http://127.0.0.1:9/termofuse",
                    .logoFile = ::base::testing::binaryDir() + "/data/" + kLogoAsset});
    window.add(page);
    window.show();
    // Handling events on one side can queue work on the other, so the toolkit loop and GTK's
    // pending events are drained in turn for five rounds. The GTK step does not block when nothing
    // is pending.
    auto settle = [] {
      for (int i = 0; i < 5; ++i) {
        tk::drainMainLoop();
        while (gtk_events_pending()) gtk_main_iteration_do(false);
      }
    };
    settle();
    EXPECT_EQ(rig.choices, 1) << "building the page starts the region choice";
    EXPECT_EQ(std::string(page.consent().get_text()),
              "By Continuing You Agree With Terms and Conditions");
    ::app::core::testing::writeScreenshot(window, "intro", "intro");

    // The signal is emitted directly, which avoids having to find the link's position on screen.
    // It carries the placeholder "terms", while the opened address must be the termsUrl given to
    // the page.
    gboolean handled = FALSE;
    g_signal_emit_by_name(page.consent().gobj(), "activate-link", "terms", &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:9/termofuse"});

    // Checked before the click, so the later check proves that the click caused the change.
    EXPECT_FALSE(page.showsProgress());
    page.startButton().clicked();
    settle();
    EXPECT_TRUE(page.showsProgress()) << "a pressed Start shows a progress bar";
    EXPECT_EQ(rig.writes, 1);
    // Takes the page out of the window while both still exist.
    window.remove();
  }
}

}  // namespace
}  // namespace app::features::intro
