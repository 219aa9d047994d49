/*
 * These tests drive the preference tiles and dialogs as real GTK widgets on a test display, over a
 * preferences store kept in a temporary directory. A test clicks a row or sends a response, drains
 * the main loop, and then compares the stored value, the state in memory and the text shown.
 * Setting `failWrites` makes the store's write hook throw, which shows how the tiles behave when
 * nothing reaches the disk.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>

#include "app/core/testing/screenshot.h"
#include "app/core/testing/test_support.h"
#include "app/core/widgets/drawable_text.h"
#include "app/features/common/view/confirmation_dialog.h"
#include "app/features/common/view/enable_analytics_pref_tile.h"
#include "app/features/common/view/general_pref_tiles.h"
#include "app/features/common/view/qr_code_dialog.h"
#include "app/testing/accessibility.h"
#include "toolkit/testing/display.h"

namespace app::features::common {
namespace {

namespace prefs = core::preferences;
namespace loc = core::localization;
using core::theme::AppThemeMode;
using utils::Region;

// Handles the events already queued and returns without blocking, since `iteration(false)` does
// not wait for new ones. Tests call it after a click or response so that queued work is done
// before they check results.
void drain() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// GTK, a preferences store in a private directory (writes fail while `failWrites` is set), the
// locale choice and its translations.
class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no widget is built without a
    // display.
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
    Gtk::Main::init_gtkmm_internals();
    // With animations on, a widget could still be in transition when the checks run.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  }
  void TearDown() override { drain(); }

  // The order of these members matters. They are built top to bottom before `SetUp` runs: the
  // directory must exist before the store loads its file, and the adapter, the locale, the
  // translations and the texts each take something declared above them. Destruction runs in
  // reverse, so the directory goes last.
  core::testing::TempDataHome home;
  bool failWrites = false;
  std::unique_ptr<prefs::Store> store =
      tk::prefs::Preferences::load({.file = home.path() / "prefs.json",
                                    .keyPrefix = "vexlane.",
                                    .write = {.beforeRename = [this](const std::filesystem::path&) {
                                      // Throwing at this point stops the write before the rename,
                                      // so the values stored earlier stay in place.
                                      if (failWrites) throw std::runtime_error("disk full");
                                    }}});
  prefs::PreferenceTextStoreAdapter textStore{*store};
  loc::LocalePreferences locale{textStore, {}, nullptr};
  loc::CurrentTranslations translations{locale};
  TileTexts texts{locale, translations};
};

std::vector<std::string> rowLabels(const ChoiceDialog& dialog) {
  std::vector<std::string> out;
  for (auto* row : dialog.rows()) out.push_back(row->get_label());
  return out;
}

// Gives the index of the first active row, or -1 if there is none.
int activeRow(const ChoiceDialog& dialog) {
  for (std::size_t i = 0; i < dialog.rows().size(); ++i) {
    if (dialog.rows()[i]->get_active()) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(CommonTest, ConfirmationDialogAnswersTrueOnlyForOk) {
  struct Case {
    const char* how;
    int response;  // 0: click OK, 1: click Cancel, otherwise a dialog response
    bool expected;
  };
  const Case cases[] = {
      {"OK", 0, true},
      {"Cancel", 1, false},
      {"dismissed", Gtk::RESPONSE_DELETE_EVENT, false},
      {"Escape", Gtk::RESPONSE_CLOSE, false},
  };
  for (const auto& c : cases) {
    // Collects the answers in a list instead of one flag, so the comparison at the end fails on a
    // missing answer and on a second one as well.
    std::vector<bool> answers;
    ConfirmationDialog* dialog = showConfirmationDialog(
        nullptr, "Delete profile", "The profile and its file are removed.",
        c.response == 0 ? std::optional<std::string>("user-trash-symbolic") : std::nullopt,
        [&](bool answer) { answers.push_back(answer); });
    EXPECT_EQ(dialog->titleLabel().get_text(), "Delete profile");
    EXPECT_EQ(dialog->messageLabel().get_text(), "The profile and its file are removed.");
    // Only the OK case passes an icon name, so the loop covers the dialog both with and without an
    // icon.
    EXPECT_EQ(dialog->hasIcon(), c.response == 0);
    // OK comes first, then Cancel.
    auto buttons = dialog->okButton()->get_parent()->get_children();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0], dialog->okButton());
    EXPECT_EQ(buttons[1], dialog->cancelButton());
    if (c.response == 0) {
      dialog->okButton()->clicked();
    } else if (c.response == 1) {
      dialog->cancelButton()->clicked();
    } else {
      // Sends the response code directly. Neither code used here equals `RESPONSE_OK`, so
      // `answerOf` turns both into false.
      dialog->response(c.response);
    }
    drain();
    EXPECT_EQ(answers, std::vector<bool>{c.expected}) << c.how;
  }
}

TEST_F(CommonTest, QrDialogShowsTheCodeAndTheTitleBar) {
  auto small = encodeQr("https://vexlane.example/s/abc#Home");
  ASSERT_TRUE(small);
  // A QR code of version v has 17 + 4v modules per side, so the smallest, version 1, has 21. For
  // that one the check below computes 21 - 17 = 4, and 4 % 4 = 0.
  EXPECT_GE(small->size, 21);
  EXPECT_EQ((small->size - 17) % 4, 0);  // every QR version adds 4 modules per side
  EXPECT_TRUE(small->dark(0, 0));        // the finder pattern's corner
  // Lower-case letters need byte mode, where even the largest QR version holds under 3000 bytes,
  // so 8000 of them cannot be encoded and the result is empty.
  EXPECT_FALSE(encodeQr(std::string(8000, 'x')));

  int closed = 0;
  QrCodeDialog qr("https://vexlane.example/s/abc", "A subscription with a rather long name");
  Gtk::Dialog* dialog = qr.show(nullptr, [&] { ++closed; });
  drain();
  Gtk::Label* title = nullptr;
  Gtk::Widget* bar = nullptr;
  // Walks the widget tree depth first, finding the title by widget name and the bar by style
  // class. It is a `std::function` because the lambda has to call itself by name.
  std::function<void(Gtk::Widget&)> find = [&](Gtk::Widget& w) {
    if (w.get_name() == "qr-title") title = dynamic_cast<Gtk::Label*>(&w);
    if (w.get_style_context()->has_class("vex-qr-bar")) bar = &w;
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : c->get_children()) find(*child);
    }
  };
  find(*dialog);
  // Both pointers are dereferenced below, so the test must stop here if either widget was not
  // found.
  ASSERT_NE(title, nullptr);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(title->get_text(), "A subscription with a rather long name");
  EXPECT_EQ(title->get_ellipsize(), Pango::ELLIPSIZE_END);
  // The bar is exactly as wide as the code: the long title is cut with an ellipsis and does not
  // widen the dialog.
  EXPECT_EQ(bar->get_allocated_width(), kQrCodeWidth);
  dialog->response(Gtk::RESPONSE_DELETE_EVENT);
  drain();
  EXPECT_EQ(closed, 1);
}

// Follows one tile through a choice, a dismissal and a failed write. The steps build on each
// other: the black mode stored by the first is what the later ones expect to find unchanged in the
// store.
TEST_F(CommonTest, ThemeTileWritesAChoiceAndNothingWhenDismissed) {
  core::theme::ThemePreferences theme(*store);
  ThemeModePrefTile tile(theme, texts);
  EXPECT_EQ(tile.titleLabel().get_text(), "Theme Mode");
  EXPECT_EQ(tile.subtitleLabel().get_text(), "Follow System Theme");

  ChoiceDialog* dialog = tile.openChooser();
  EXPECT_EQ(dialog->title(), "Theme Mode");
  EXPECT_EQ(rowLabels(*dialog), (std::vector<std::string>{"Follow System Theme", "Light Mode",
                                                          "Dark Mode", "Black Mode"}));
  EXPECT_EQ(activeRow(*dialog), 0);
  // Row 3 is "Black Mode". The click closes the dialog with index 3, and the tile's write callback
  // maps that index back to the theme mode.
  dialog->rows()[3]->clicked();
  drain();
  EXPECT_EQ(tile.openDialog(), nullptr);
  EXPECT_EQ(theme.state(), AppThemeMode::black);
  EXPECT_EQ(store->getString("theme_mode"), "black");
  EXPECT_EQ(tile.subtitleLabel().get_text(), "Black Mode");

  dialog = tile.openChooser();
  // The selection is read again at each opening, so the new dialog starts on the row chosen
  // before.
  EXPECT_EQ(activeRow(*dialog), 3);
  // A dismissal answers with an empty optional, and the tile then returns before its write
  // callback.
  dialog->dismiss();
  drain();
  EXPECT_EQ(theme.state(), AppThemeMode::black);

  // A failed write is logged; the tile shows what its source holds.
  auto logs = core::testing::recordLogs();
  failWrites = true;
  tile.openChooser()->rows()[1]->clicked();
  drain();
  EXPECT_EQ(store->getString("theme_mode"), "black");
  // The subtitle is read from the theme state in memory, not from the store. After the failed
  // write the state is already light while the store still holds black, so the two checks differ
  // on purpose.
  EXPECT_EQ(tile.subtitleLabel().get_text(), "Light Mode");
  bool logged = false;
  for (const auto& r : logs->records) logged = logged || r.level == core::logger::LogLevel::error;
  EXPECT_TRUE(logged);
}

// In a window of the app the chooser's dialog is drawn inside it, over the content, as a dialog
// named by its whole title; the keyboard stays in it. Escape closes it without a choice, a row
// with one.
TEST_F(CommonTest, TheChooserDialogOpensInsideTheWindow) {
  core::theme::ThemePreferences theme(*store);
  Gtk::Window window;
  window.set_default_size(480, 560);
  // The dialog needs a container that can draw it over the content; the checks below expect it to
  // become a child of this overlay.
  Gtk::Overlay root;
  ThemeModePrefTile tile(theme, texts);
  tile.set_valign(Gtk::ALIGN_START);
  root.add(tile);
  window.add(root);
  window.show_all();
  drain();
  struct Case {
    const char* how;
    std::function<void(ChoiceDialog&)> close;
    AppThemeMode after;
  };
  // The order of the cases matters: Escape runs first and must leave the initial system mode in
  // place, then the row click changes it to dark.
  const Case cases[] = {
      {"Escape", [&](ChoiceDialog&) { ::app::testing::pressKey(window, GDK_KEY_Escape); },
       AppThemeMode::system},
      {"a row", [](ChoiceDialog& d) { d.rows()[2]->clicked(); }, AppThemeMode::dark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ChoiceDialog* dialog = tile.openChooser();
    drain();
    EXPECT_TRUE(dialog->inWindow());
    EXPECT_EQ(dialog->get_toplevel(), &window);
    EXPECT_EQ(dialog->get_parent(), &root);
    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(dialog->gobj()));
    EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_DIALOG);
    EXPECT_EQ(::app::testing::accessibleName(*dialog), "Theme Mode");
    // Tab after Tab the focus stays in the dialog, never going to the tile behind.
    for (std::size_t i = 0; i <= dialog->rows().size(); ++i) {
      // The check comes before the key press, so pass `i` sees the focus after `i` Tabs. With four
      // rows it runs for 0 to 4 Tabs, one more than the steps from the first row to the last.
      ASSERT_NE(window.get_focus(), nullptr);
      EXPECT_TRUE(window.get_focus()->is_ancestor(*dialog)) << "after Tab " << i;
      ::app::testing::pressKey(window, GDK_KEY_Tab);
    }
    if (c.after == AppThemeMode::dark) {
      ::app::core::testing::writeScreenshot(window, "common", "chooser-in-window");
    }
    c.close(*dialog);
    drain();
    EXPECT_EQ(tile.openDialog(), nullptr);
    // The one child left is the tile, so the closed dialog has been taken out of the overlay and
    // not merely hidden.
    EXPECT_EQ(root.get_children().size(), 1u) << "the dialog went";
    EXPECT_EQ(theme.state(), c.after);
  }
  // Takes the overlay out of the window while both still exist. The locals are then destroyed in
  // reverse order: tile, overlay, window.
  window.remove();
}

TEST_F(CommonTest, RegionTileResetsTheDirectDnsAddressOnlyWhenARegionIsChosen) {
  RegionNotifier region(
      {*store, "region", Region::other, prefs::enumByName(utils::name, utils::regionFromName)});
  TextNotifier directDns({*store, "direct-dns-address", "udp://1.1.1.1"});
  // Stores an address that differs from the default, so that a kept address and a reset one can be
  // told apart below.
  ASSERT_TRUE(directDns.update("udp://9.9.9.9"));
  PreferencesRegionSettings settings(region, directDns);
  RegionPrefTile tile(settings, texts);
  EXPECT_EQ(tile.subtitleLabel().get_text(), "Other");

  ChoiceDialog* dialog = tile.openChooser();
  EXPECT_EQ(rowLabels(*dialog).size(), 8u);
  // The flag shows where the fonts draw it.
  const std::string china = core::widgets::drawableText(tile, "China (cn) 🇨🇳");
  EXPECT_EQ(rowLabels(*dialog)[1], china);
  // No region is stored yet, so the default `other` is selected, and it is the last of the eight
  // rows.
  EXPECT_EQ(activeRow(*dialog), 7);
  dialog->dismiss();
  drain();
  // The dismissal leaves both settings alone: the address keeps its stored value, and the region
  // key is still absent because the default was only shown.
  EXPECT_EQ(store->getString("direct-dns-address"), "udp://9.9.9.9");
  EXPECT_FALSE(store->contains("region"));

  tile.openChooser()->rows()[1]->clicked();
  drain();
  EXPECT_EQ(store->getString("region"), "cn");
  EXPECT_FALSE(store->contains("direct-dns-address"));
  EXPECT_EQ(directDns.state(), "udp://1.1.1.1");
  EXPECT_EQ(tile.subtitleLabel().get_text(), china);
}

TEST_F(CommonTest, ChoosingTheCurrentValueStillWritesIt) {
  prefs::GeneralPreferences general(*store);
  ClosingPrefTile closing(general.actionAtClose, texts);
  EXPECT_EQ(closing.titleLabel().get_text(), "Action at closing");
  EXPECT_EQ(closing.subtitleLabel().get_text(), "Ask each time");
  // Row 0 is already active. Clicking it leaves it active and still emits the clicked signal, so
  // the dialog answers 0 and "ask" is written where only the default applied before.
  closing.openChooser()->rows()[0]->clicked();
  drain();
  EXPECT_EQ(store->getString("action_at_close"), "ask");
  closing.openChooser()->rows()[2]->clicked();
  drain();
  EXPECT_EQ(store->getString("action_at_close"), "exit");
  EXPECT_EQ(closing.subtitleLabel().get_text(), "Exit");

  LocalePrefTile language(texts);
  EXPECT_EQ(language.titleLabel().get_text(), "Language");
  EXPECT_EQ(language.subtitleLabel().get_text(), "English");
  ChoiceDialog* dialog = language.openChooser();
  EXPECT_EQ(activeRow(*dialog), 0);
  dialog->rows()[0]->clicked();
  drain();
  // The same rule for the language: English was already shown, and choosing it stores "en".
  EXPECT_EQ(store->getString("locale"), "en");
}

TEST_F(CommonTest, LanguageChooserOffersTheLocalesOfThisBuildAndSwitchesTheTexts) {
  LocalePrefTile language(texts);
  ChoiceDialog* dialog = language.openChooser();
  std::vector<std::string> expected;
  // The expected names come from the build's own list, so the test also holds for builds with more
  // locales.
  for (loc::AppLocale l : loc::availableLocales()) expected.emplace_back(loc::localeName(l));
  EXPECT_EQ(rowLabels(*dialog), expected);
  // Stops the test before index 1 is used, in case the list is shorter than expected.
  ASSERT_GE(expected.size(), 4u) << "English, French, Russian and Thai are always built";
  EXPECT_EQ(expected[1], "Français");

  dialog->rows()[1]->clicked();
  drain();
  EXPECT_EQ(locale.state(), loc::AppLocale::fr);
  EXPECT_EQ(store->getString("locale"), "fr");
  // The test does not refresh the tile itself; the title and the subtitle have already followed
  // the new language.
  EXPECT_EQ(language.titleLabel().get_text(), "Langue");
  EXPECT_EQ(language.subtitleLabel().get_text(), "Français");
  // This dialog is left open. The tile's destructor dismisses it at the end of the test, and
  // `TearDown` drains the events that remain.
  EXPECT_EQ(activeRow(*language.openChooser()), 1);
}

TEST_F(CommonTest, AnalyticsSwitchFollowsTheController) {
  core::analytics::AnalyticsController analytics(*store, {}, "", nullptr);
  EnableAnalyticsPrefTile tile(analytics, texts);
  EXPECT_EQ(tile.titleLabel().get_text(), "Enable Analytics");
  EXPECT_EQ(tile.subtitleLabel().get_text(),
            "Give permission to collect analytics and send crash reports to improve the app");
  EXPECT_TRUE(tile.toggleSwitch().get_active());

  // Setting the switch from code emits the same state-set signal as a click, so this goes through
  // the tile's handler and `toggle`.
  tile.toggleSwitch().set_active(false);
  EXPECT_EQ(analytics.state(), core::analytics::AnalyticsController::State::off);
  EXPECT_EQ(store->getBool("enable_analytics"), false);
  // A GTK switch has both a slider position (active) and an underlying state; the tile has to set
  // the two together.
  EXPECT_FALSE(tile.toggleSwitch().get_active());
  EXPECT_FALSE(tile.toggleSwitch().get_state());

  // The switch's own report does not matter: a toggle flips what is shown.
  tile.toggle();
  EXPECT_EQ(analytics.state(), core::analytics::AnalyticsController::State::on);
  EXPECT_TRUE(tile.toggleSwitch().get_active());

  // A failed store is logged and the switch shows the controller's state.
  auto logs = core::testing::recordLogs();
  failWrites = true;
  tile.toggleSwitch().set_active(false);
  // The controller stayed on, so the tile moved the switch back although it had just been set to
  // off.
  EXPECT_EQ(analytics.state(), core::analytics::AnalyticsController::State::on);
  EXPECT_TRUE(tile.toggleSwitch().get_active());

  // Once the disk takes writes again, the next toggle goes through.
  failWrites = false;
  // The direction comes from the controller's state, still on after the failure, so this call
  // switches it off.
  tile.toggle();
  EXPECT_EQ(analytics.state(), core::analytics::AnalyticsController::State::off);
  EXPECT_EQ(store->getBool("enable_analytics"), false);
}

}  // namespace
}  // namespace app::features::common
