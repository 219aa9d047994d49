// The navigation shell: its width bands as pure functions, and the root view drawn in a real
// window on the test display (Xvfb), resized across the bands, with screenshots of both kinds of
// navigation written to the build folder.
#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/core/localization/translations.h"
#include "app/core/navigation/nested_app_bar.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/router/bottom_sheet_page.h"
#include "app/core/router/routes.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/app/view/app.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/prefs/secret_store.h"
#include "toolkit/testing/display.h"

namespace app::features::app {
namespace {

namespace router = core::router;

// The widths sit on both sides of each border: 599 is still the drawer and 600 the rail, 839 still
// the rail and 840 the extended rail. Zero, a window not yet sized, counts as narrow.
TEST(NavigationLayout, FollowsTheWindowWidth) {
  struct Case {
    int width;
    NavigationLayout layout;
  };
  const Case cases[] = {
      {0, NavigationLayout::drawer},          {368, NavigationLayout::drawer},
      {599, NavigationLayout::drawer},        {600, NavigationLayout::rail},
      {839, NavigationLayout::rail},          {840, NavigationLayout::extendedRail},
      {1920, NavigationLayout::extendedRail},
  };
  // The width is added to the message, so a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(navigationLayoutFor(c.width), c.layout) << c.width;
}

// The factor is 0.68, not exactly two thirds: 368 gives 250.24 and so 250, where two thirds would
// give 245. 411 gives 279.48, still under the limit, and 412 gives 280.16, where the cap of 280
// starts to hold. Zero and negative widths give 1, so the drawer is never asked to have no width.
TEST(NavigationLayout, DrawerIsTwoThirdsOfTheWindowUpTo280) {
  struct Case {
    int windowWidth;
    int drawerWidth;
  };
  const Case cases[] = {{368, 250}, {411, 279}, {412, 280}, {599, 280}, {1, 1}, {0, 1}, {-5, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(drawerWidthFor(c.windowWidth), c.drawerWidth) << c.windowWidth;
}

// A range has a first index and an optional end that is not part of it. With 1 to 3, the shell's
// index 1 is the drawer's 0 and 2 is its 1, while 0 and 3 lie outside and select nothing.
// selectWithOffset goes the other way: drawer item 1 is shell index 2.
TEST(NavigationLayout, DrawerRangeOffsetsItsSelection) {
  const DestinationRange all{0, std::nullopt};
  EXPECT_EQ(all.selectedInDrawer(3), 3u);
  EXPECT_EQ(all.selectWithOffset(2), 2u);
  const DestinationRange middle{1, 3};
  EXPECT_EQ(middle.selectedInDrawer(0), std::nullopt);
  EXPECT_EQ(middle.selectedInDrawer(1), 0u);
  EXPECT_EQ(middle.selectedInDrawer(2), 1u);
  EXPECT_EQ(middle.selectedInDrawer(3), std::nullopt);
  EXPECT_EQ(middle.selectWithOffset(1), 2u);
}

// The extent is the starting share minus the drag divided by the height, held between 0.25 and 1.
// A drag of -200 on 800 goes up and gives 0.5 + 0.25 = 0.75; 100 goes down and gives 0.375. 200
// lands exactly on 0.25, which already closes the sheet, and 5000 is held at the same value.
TEST(BottomSheet, DraggableExtentStaysBetweenAQuarterAndAll) {
  using E = router::DraggableSheetExtent;
  struct Case {
    double start, dy, height, extent;
    bool closes;
  };
  // The last row has no height to divide by, so the extent must stay where it started.
  const Case cases[] = {
      {0.5, 0, 800, 0.5, false},     {0.5, -200, 800, 0.75, false}, {0.5, -800, 800, 1.0, false},
      {0.5, 100, 800, 0.375, false}, {0.5, 200, 800, 0.25, true},   {0.5, 5000, 800, 0.25, true},
      {0.75, 0, 0, 0.75, false},
  };
  for (const auto& c : cases) {
    const double extent = E::afterDrag(c.start, c.dy, c.height);
    EXPECT_DOUBLE_EQ(extent, c.extent) << c.start << " " << c.dy;
    EXPECT_EQ(E::closesAt(extent), c.closes) << c.start << " " << c.dy;
  }
  // A fixed sheet 300 high stays open after a drag of 100 and closes after 151. With a height of
  // 0, before any layout, a drag does not close it.
  EXPECT_FALSE(router::fixedSheetClosesAfter(100, 300));
  EXPECT_TRUE(router::fixedSheetClosesAfter(151, 300));
  EXPECT_FALSE(router::fixedSheetClosesAfter(10, 0));
}

// Every widget below `root` of type W whose name is `name`.
template <class W>
std::vector<W*> findAll(Gtk::Widget& root, const std::string& name) {
  std::vector<W*> out;
  // Held in a std::function because the lambda calls itself, which it can do only through a named
  // variable captured by reference.
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    // The root itself is tested too. Visibility here is the widget's own flag, so a match inside a
    // hidden parent still counts; only the match is filtered, and the walk goes on below hidden
    // containers.
    if (auto* typed = dynamic_cast<W*>(&w); typed && w.get_name() == name && w.is_visible()) {
      out.push_back(typed);
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return out;
}

// Holds a real window and the app in it, over preferences in a temporary folder and secrets in
// memory. SetUp prepares the surroundings, but the app exists only after a test calls start, which
// lets the test choose its first state. After that, resize and settle bring the window to rest
// before anything is checked.
class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument keeps a value that is already set in the environment.
    setenv("NO_AT_BRIDGE", "1", 0);  // no accessibility bus to start for these windows
    // Stops the setup before the first GTK object is made, as those need an open display.
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "these tests need a display (run under Xvfb)";
    // No Gtk::Main or Gtk::Application object is created here, so the gtkmm type wrappers have to
    // be registered by hand.
    Gtk::Main::init_gtkmm_internals();
    // The band change's fade is drawn by the frame clock; screenshots want the settled page.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    // The app's own look, so that the screenshots show it.
    ASSERT_TRUE(core::theme::applyTheme(core::theme::AppThemeMode::light));
    // The order matters from here on: the general preferences and the text store are built over
    // this store, and the locale over the text store.
    store_ = core::preferences::loadSharedPreferences(home_.path(), secrets_);
    general_ = std::make_unique<core::preferences::GeneralPreferences>(*store_);
    textStore_ = std::make_unique<core::preferences::PreferenceTextStoreAdapter>(*store_);
    // The list of device languages is empty and the callback does nothing, so the language does
    // not depend on the machine that runs the test.
    locale_ = std::make_unique<core::localization::LocalePreferences>(
        *textStore_, std::vector<core::localization::DeviceLocale>{},
        [](std::string_view, std::string_view) {});
    ASSERT_TRUE(core::localization::preloadTranslations(*locale_));
    translations_ = std::make_unique<core::localization::CurrentTranslations>(*locale_);
    window_ = std::make_unique<Gtk::Window>();
  }
  // The window must let go of the app's widget before the app is destroyed. The checks make this
  // safe to call twice, and also when SetUp stopped early with no window made.
  void TearDown() override {
    if (app_ && window_) window_->remove();
    app_.reset();
  }

  App& start(bool introCompleted = true, bool withAppInfo = true) {
    // Written before the app is built, since it decides the first location: the intro when false,
    // Home when true.
    general_->introCompleted.update(introCompleted);
    AppServices services;
    services.general = general_.get();
    services.locale = locale_.get();
    services.deepLinks = &deepLinks_;
    services.intro = {.controller = &intro_,
                      .locale = locale_.get(),
                      .translations = translations_.get(),
                      .termsUrl = "http://127.0.0.1:9/termofuse"};
    // Without this block the field stays unset, which is how a run without app information is
    // played.
    if (withAppInfo) {
      core::app_info::AppInfoEntity info;
      info.version = "1.2.3";
      info.environment = core::app_info::Environment::prod;
      services.appInfo = info;
    }
    app_ = std::make_unique<App>(std::move(services));
    window_->add(app_->widget());
    // 868 is in the extended rail's band. The height of 608 is what the sheet test counts on: half
    // of it is 304.
    window_->set_default_size(868, 608);
    window_->show();
    settle();
    return *app_;
  }

  // Runs the main loop until nothing is left to do now, sizing the window at once each time
  // rather than waiting for the next frame.
  void settle() { ::app::core::testing::settleWindow(*window_, 5); }

  // Resizes the window and waits until the shell has taken the new width in.
  void resize(int width) {
    window_->resize(width, 608);
    // Waiting for the width alone is not enough, because the layout may follow it later, so both
    // must match. Without a scaffold, as on the intro, one settled pass will do. A failure here
    // leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(tk::runUntil([&] {
      settle();
      AdaptiveRootScaffold* s = app_->scaffold();
      return s == nullptr ||
             (s->get_allocated_width() == width && s->layout() == navigationLayoutFor(width));
    }));
    // The change of layout may have queued more work, which is finished here.
    settle();
  }

  // Finds the bars by widget name, so renaming the app bar would make this list empty and fail the
  // size checks in the tests.
  std::vector<core::navigation::NestedAppBar*> appBars() {
    return findAll<core::navigation::NestedAppBar>(app_->widget(), "nested-app-bar");
  }

  void screenshot(const std::string& name) {
    Gtk::Widget& root = app_->widget();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, root.get_allocated_width(),
                                               root.get_allocated_height());
    // A new ARGB surface is transparent, so white is painted first to give the picture a solid
    // ground.
    auto cr = Cairo::Context::create(surface);
    cr->set_source_rgb(1, 1, 1);
    cr->paint();
    // Draws the window, not just the root, straight into the surface, so its background is in the
    // picture too.
    gtk_widget_draw(GTK_WIDGET(window_->gobj()), cr->cobj());
    const auto dir = std::filesystem::path(::base::testing::binaryDir()) / "artifacts" / "shell";
    std::filesystem::create_directories(dir);
    surface->write_to_png((dir / (name + ".png")).string());
    // The picture is for people to look at; the test checks only that something was written, not
    // its pixels.
    EXPECT_GT(std::filesystem::file_size(dir / (name + ".png")), 0u);
  }

  core::testing::TempDataHome home_;
  tk::prefs::MemorySecretStore secrets_;
  std::unique_ptr<core::preferences::Store> store_;
  std::unique_ptr<core::preferences::GeneralPreferences> general_;
  std::unique_ptr<core::preferences::PreferenceTextStoreAdapter> textStore_;
  std::unique_ptr<core::localization::LocalePreferences> locale_;
  std::unique_ptr<core::localization::CurrentTranslations> translations_;
  // The callback reads general_ when the intro is completed, not here: at this point the pointer
  // is still null, as SetUp fills it later.
  features::intro::IntroController intro_{
      {.completeIntro = [this] { return general_->introCompleted.update(true); }}};
  router::DeepLinkNotifier deepLinks_;
  std::unique_ptr<Gtk::Window> window_;
  // Declared last and so destroyed first, before the window, preferences and translations it uses.
  std::unique_ptr<App> app_;
};

TEST_F(ShellWindowTest, SwitchesBetweenDrawerAndRailAcrossTheBands) {
  App& app = start();
  struct Case {
    int width;
    NavigationLayout layout;
    bool railShown;
    core::navigation::NestedAppBar::Leading leading;
  };
  using Leading = core::navigation::NestedAppBar::Leading;
  // The widths climb through the bands and then drop back to 599, so the way back to the drawer is
  // tested as well as the way out of it.
  const Case cases[] = {
      {599, NavigationLayout::drawer, false, Leading::drawerButton},
      {600, NavigationLayout::rail, true, Leading::none},
      {839, NavigationLayout::rail, true, Leading::none},
      {840, NavigationLayout::extendedRail, true, Leading::none},
      {599, NavigationLayout::drawer, false, Leading::drawerButton},
  };
  for (const auto& c : cases) {
    resize(c.width);
    AdaptiveRootScaffold* scaffold = app.scaffold();
    ASSERT_NE(scaffold, nullptr);
    EXPECT_EQ(scaffold->layout(), c.layout) << c.width;
    EXPECT_EQ(scaffold->rail().is_visible(), c.railShown) << c.width;
    EXPECT_EQ(scaffold->hasDrawer(), !c.railShown) << c.width;
    auto bars = appBars();
    // Exactly one bar is expected, which makes the index below valid.
    ASSERT_EQ(bars.size(), 1u) << c.width;
    EXPECT_EQ(bars[0]->leading(), c.leading) << c.width;
    // Home keeps its centred title centred against the drawer button.
    EXPECT_EQ(bars[0]->reservesTrailingSpace(), c.leading != Leading::none) << c.width;
    // The extended rail is wider: it carries the labels.
    if (c.layout == NavigationLayout::extendedRail) {
      // The width is checked against the constant for the layout, so a rail that grows or shrinks
      // with its labels would fail.
      EXPECT_EQ(scaffold->rail().get_allocated_width(), kExtendedRailWidth) << c.width;
    } else if (c.railShown) {
      EXPECT_EQ(scaffold->rail().get_allocated_width(), kCompactRailWidth) << c.width;
    }
  }
  // The last row has left the window at 599, so the drawer is available here without another
  // resize.
  screenshot("shell-599-drawer-closed");
  app.scaffold()->openDrawer();
  settle();
  screenshot("shell-599-drawer-open");
  // One pixel more is enough to leave the drawer's band.
  resize(600);
  // Widening removes the open drawer.
  EXPECT_FALSE(app.scaffold()->isDrawerOpen());
  screenshot("shell-600-rail");
  resize(840);
  screenshot("shell-840-extended-rail");
}

TEST_F(ShellWindowTest, TheRailKeepsItsWidthBesideEveryPage) {
  App& app = start();
  // One width for each kind of rail: 700 lies inside the compact band, 840 is the first of the
  // extended one.
  const std::pair<int, int> bands[] = {{700, kCompactRailWidth}, {840, kExtendedRailWidth}};
  for (const auto& [width, railWidth] : bands) {
    resize(width);
    for (const char* location : {"/", "/store", "/settings", "/about"}) {
      app.router().go(location);
      settle();
      ASSERT_NE(app.scaffold(), nullptr) << location;
      EXPECT_EQ(app.scaffold()->rail().get_allocated_width(), railWidth)
          << location << " at " << width;
    }
    // A page pushed on top of the last tab must leave the rail alone as well, even though its
    // content is wider or narrower than a tab's.
    router::LogsOverviewRoute().push(app.router());
    settle();
    EXPECT_EQ(app.scaffold()->rail().get_allocated_width(), railWidth) << "logs at " << width;
  }
}

TEST_F(ShellWindowTest, PickingInTheDrawerClosesItAndSwitchesTab) {
  App& app = start();
  resize(368);
  AdaptiveRootScaffold* scaffold = app.scaffold();
  ASSERT_NE(scaffold, nullptr);
  // The drawer button of the app bar opens it, at 0.68 of the width.
  auto bars = appBars();
  ASSERT_EQ(bars.size(), 1u);
  // Presses the bar's leading button as a user would, and fails if there is nothing to press.
  ASSERT_TRUE(bars[0]->activateLeading());
  settle();
  ASSERT_TRUE(scaffold->isDrawerOpen());
  // 0.68 of 368 is 250.24, so 250.
  EXPECT_EQ(scaffold->drawer().get_allocated_width(), 250);

  // Index 2 is Settings in the list made by shellDestinations.
  ASSERT_TRUE(scaffold->activateDestination(2));
  settle();
  EXPECT_FALSE(scaffold->isDrawerOpen());
  EXPECT_EQ(app.router().location(), "/settings");
  // The scaffold must be the same object after the tab switch; the steps below go on using this
  // pointer.
  ASSERT_EQ(app.scaffold(), scaffold);
  // The rail shows Settings selected once it is back.
  resize(700);
  // The same call now goes to the rail, as the drawer is gone at this width.
  ASSERT_TRUE(scaffold->activateDestination(1));
  settle();
  EXPECT_EQ(app.router().location(), "/store");
  EXPECT_EQ(router::getCurrentIndex(app.router()), 1u);
}

TEST_F(ShellWindowTest, LogsPushedFromAboutOfferAWayBack) {
  App& app = start();
  resize(700);
  router::AboutRoute().go(app.router());
  // Pushed, so that About stays below and there is a page for the back button to return to.
  router::LogsOverviewRoute().push(app.router());
  settle();
  auto bars = appBars();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0]->leading(), core::navigation::NestedAppBar::Leading::backButton);
  // Below 600 the drawer button takes the back arrow's place.
  resize(599);
  EXPECT_EQ(appBars().at(0)->leading(), core::navigation::NestedAppBar::Leading::drawerButton);
  resize(700);
  // Back at 700 the leading button is the back arrow again, and pressing it pops the logs.
  ASSERT_TRUE(appBars().at(0)->activateLeading());
  settle();
  EXPECT_EQ(app.router().location(), "/about");
  EXPECT_EQ(appBars().at(0)->leading(), core::navigation::NestedAppBar::Leading::none);
}

TEST_F(ShellWindowTest, VersionLabelShowsOnlyWithTheAppInformation) {
  for (bool withInfo : {true, false}) {
    App& app = start(true, withInfo);
    // The version is looked for at the extended rail's width.
    resize(840);
    auto versions = findAll<Gtk::Frame>(app.widget(), "navigation-version");
    // Without the information the frame must be missing altogether, not present with an empty
    // text.
    ASSERT_EQ(versions.size(), withInfo ? 1u : 0u);
    if (withInfo) {
      auto* label = dynamic_cast<Gtk::Label*>(versions[0]->get_child());
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->get_text(), "Version 1.2.3");
    }
    // Called by hand so that the next round can start a new app: the window holds one child, and
    // the old one has to be taken out first. The test framework calls it once more at the end,
    // when there is no app left to remove.
    TearDown();
  }
}

TEST_F(ShellWindowTest, TheIntroShowsWithoutTheShellUntilCompleted) {
  App& app = start(false);
  EXPECT_EQ(app.router().location(), "/intro");
  EXPECT_EQ(app.scaffold(), nullptr);
  // The shell's key is unmounted while the intro shows, and mounted after it.
  EXPECT_FALSE(app.rootScaffold().stateKey.isMounted());
  auto starts = findAll<Gtk::Button>(app.widget(), "intro-start-button");
  ASSERT_EQ(starts.size(), 1u);
  // The click runs the controller's callback in the fixture, which sets the preference; the router
  // then leaves the intro for Home without the test navigating.
  starts[0]->clicked();
  settle();
  EXPECT_TRUE(general_->introCompleted.state());
  EXPECT_EQ(app.router().location(), "/");
  EXPECT_TRUE(app.rootScaffold().stateKey.isMounted());
}

TEST_F(ShellWindowTest, SheetsOpenAboveTheShellAndCloseByBarrierOrDrag) {
  App& app = start();
  resize(868);
  router::ProfilesOverviewRoute().push(app.router());
  settle();
  auto sheets = findAll<router::BottomSheet>(app.widget(), "bottom-sheet-route");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_DOUBLE_EQ(sheets[0]->extent(), 0.5);
  auto inner = findAll<Gtk::EventBox>(*sheets[0], "bottom-sheet");
  ASSERT_EQ(inner.size(), 1u);
  // Half of the window's height of 608.
  EXPECT_EQ(inner[0]->get_allocated_height(), 304);
  screenshot("shell-868-profiles-sheet");
  // Dragged down to a quarter of the height: it closes.
  sheets[0]->simulateDrag(152);
  settle();
  EXPECT_EQ(app.router().location(), "/");
  EXPECT_TRUE(findAll<router::BottomSheet>(app.widget(), "bottom-sheet-route").empty());

  router::QuickSettingsRoute().push(app.router());
  settle();
  sheets = findAll<router::BottomSheet>(app.widget(), "bottom-sheet-route");
  ASSERT_EQ(sheets.size(), 1u);
  auto barrier = findAll<Gtk::EventBox>(*sheets[0], "bottom-sheet-barrier");
  ASSERT_EQ(barrier.size(), 1u);
  // The press is sent through GTK's own event handling instead of calling a method, so the barrier
  // has to receive it as it would a real click.
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  // The event needs its own reference to the window, because freeing the event gives one back.
  press->button.window = GDK_WINDOW(g_object_ref(barrier[0]->get_window()->gobj()));
  press->button.button = 1;
  // A made-up event has no device, so the seat's pointer is set as its source.
  gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(
                                  gdk_window_get_display(press->button.window))));
  gtk_main_do_event(press);
  gdk_event_free(press);
  settle();
  EXPECT_EQ(app.router().location(), "/");
}

TEST_F(ShellWindowTest, UnknownLocationsShowTheErrorPageWithAWayHome) {
  App& app = start();
  app.router().go("/nowhere");
  settle();
  EXPECT_EQ(findAll<Gtk::Box>(app.widget(), "error-page").size(), 1u);
  // The error page stands alone: there is no shell around it, hence no rail or drawer.
  EXPECT_EQ(app.scaffold(), nullptr);
}

// Every visible label's text, below `root`.
std::vector<std::string> visibleTexts(Gtk::Widget& root) {
  std::vector<std::string> out;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    // Stricter than findAll: a widget that is not mapped ends the walk there, so the texts of
    // pages that are not on screen are left out.
    if (!w.get_mapped()) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && !label->get_text().empty()) {
      out.push_back(label->get_text());
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return out;
}

// The plain texts of a table.
std::set<std::string> plainTexts(const core::localization::Translations& t) {
  std::set<std::string> out;
  for (const auto& e : t.localeTable().entries) {
    // Entries that are not plain strings are skipped, as they have no fixed text to compare with
    // the window.
    if (auto v = t[e.key]; v && std::holds_alternative<std::string>(*v)) {
      out.insert(std::get<std::string>(*v));
    }
  }
  return out;
}

TEST_F(ShellWindowTest, SwitchingTheLocaleRedrawsTheShellAndHomeInIt) {
  namespace loc = core::localization;
  start();
  resize(840);
  // Translations made without a locale hold the English texts, which serve as the reference.
  const std::set<std::string> english = plainTexts(loc::Translations());
  for (loc::AppLocale locale : loc::availableLocales()) {
    SCOPED_TRACE(loc::toString(locale));
    ASSERT_TRUE(locale_->changeLocale(locale).has_value());
    settle();
    // The expected texts come from a table built apart from the running app, so they do not depend
    // on the app having switched.
    auto table = loc::buildSync(locale);
    ASSERT_TRUE(table.has_value());
    const std::set<std::string> own = plainTexts(**table);
    std::vector<std::string> shown = visibleTexts(app_->widget());
    EXPECT_NE(std::find(shown.begin(), shown.end(), (*table)->home().pageTitle()), shown.end());
    // No text of the window is left in English unless this locale writes it the same way.
    for (const std::string& text : shown) {
      // A text fails when it is in the English table but not in this locale's. One that is the
      // same in both languages passes, and so does one found in neither table, such as a label put
      // together from parts.
      EXPECT_FALSE(english.contains(text) && !own.contains(text)) << "still English: " << text;
    }
    // One picture for each locale, named after it, so they do not overwrite one another.
    screenshot("home-840-" + std::string(loc::name(locale)));
  }
}

}  // namespace
}  // namespace app::features::app
