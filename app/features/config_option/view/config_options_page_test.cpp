// The options page, its tiles and the quick-settings sheet on the test display (Xvfb): the page
// drawn whole and scrolled to its TLS section, each kind of tile editing its option through its
// dialog, the menu's copy, import (after the confirmation) and reset, the options-changed flag
// while connected, and the sheet switching the service mode. Screenshots go to the build's
// artifacts/options folder.
#include "app/features/config_option/view/config_options_page.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/common/view/confirmation_dialog.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/notifier/config_option_notifier.h"
#include "app/features/config_option/view/preference_tile.h"
#include "app/features/config_option/view/quick_settings_modal.h"
#include "app/features/settings/view/settings_section.h"
#include "app/testing/accessibility.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/testing/display.h"

namespace app::features::config_option {
namespace {

using namespace std::chrono_literals;
using C = ConfigOptions;
using core::preferences::sharedPreferencesProvider;
using Json = nlohmann::ordered_json;

// An in-memory clipboard. readText() answers before it returns, so a test has no answer to wait
// for; a text that was never set reads as none.
class PageClipboard final : public OptionsClipboard {
 public:
  void readText(std::function<void(std::optional<std::string>)> done) override { done(text); }
  void setText(std::string_view t) override { text = std::string(t); }
  std::optional<std::string> text;
};

// Both answers are plain fields that a test sets directly. Changing them notifies nobody, so the
// code under test sees a new value when it next asks.
class PageConnection final : public AppliedOptionsSource {
 public:
  bool connected() const override { return isConnected; }
  std::optional<SingboxConfigOption> lastAppliedOption() const override { return applied; }
  bool isConnected = false;
  std::optional<SingboxConfigOption> applied;
};

// Walks the widget tree depth first and adds a parent before its children, so the results come in
// the order the containers list them. A match is searched further, so nested matches are found as
// well.
template <class W>
void collect(Gtk::Widget& root, std::vector<W*>& out) {
  if (auto* typed = dynamic_cast<W*>(&root)) out.push_back(typed);
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) collect(*child, out);
  }
}

// Finds a visible dialog of type D among the top-level windows. Hidden ones are skipped, the last
// match wins, and none gives null. The pointer is borrowed, so don't keep it after the dialog was
// answered.
template <class D>
D* openDialog() {
  D* found = nullptr;
  for (auto* w : Gtk::Window::list_toplevels()) {
    if (auto* d = dynamic_cast<D*>(w); d && d->get_visible()) found = d;
  }
  return found;
}

// Lets pending work settle. A toolkit task may queue GTK events and an event may queue another
// task, so both queues are drained in four rounds instead of one. With a window given, its layout
// is also brought up to date, which tests that compare positions need.
void pump(Gtk::Window* window = nullptr) {
  for (int i = 0; i < 4; ++i) {
    tk::drainMainLoop();
    while (gtk_events_pending()) gtk_main_iteration_do(false);
    if (window != nullptr) gtk_container_check_resize(GTK_CONTAINER(window->gobj()));
  }
}

// Runs the main loop until `done` holds (frames are drawn on the display's own schedule), for at
// most five seconds.
bool waitFor(const std::function<bool()>& done) {
  // Real time, not the fixture's virtual clock: frames arrive in real time, and a steady clock is
  // not moved by changes of the system time.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    tk::drainMainLoop();
    if (!gtk_main_iteration_do(false)) g_usleep(1000);
  }
  return true;
}

// Gives each test a fresh data folder, store, container and window. A test calls open() to build
// the page, finds tiles by title and answers their dialogs through edit() or enter(). Preferences
// that the page should show from the start are written to the container before open().
class ConfigOptionsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    t = core::localization::buildSync(core::localization::AppLocale::en).value();
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, 720);
  }
  // The order matters. Open dialogs are cancelled while the page and its tiles still exist,
  // because their answers are handled by code that belongs to them. The page then leaves the
  // window before it is destroyed, and the pumps run what each step queued.
  void TearDown() override {
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (auto* d = dynamic_cast<Gtk::Dialog*>(w); d && d->get_visible())
        d->response(Gtk::RESPONSE_CANCEL);
    }
    window->hide();
    // The fixture owns the page, not the window, so it is taken out here and freed by its own
    // pointer below.
    if (window->get_child()) window->remove();
    pump();
    page.reset();
    window.reset();
    pump();
  }

  // The page pushed into a window that is already on screen, as the app shows it.
  ConfigOptionsPage& open(std::optional<ConfigOptionSection> section = std::nullopt) {
    // A test may open a second page in the same window. It has to remove and reset the first one
    // beforehand, since a window holds a single child.
    if (!window->get_visible()) {
      window->show_all();
      pump();
    }
    page = std::make_unique<ConfigOptionsPage>(c, *t, section);
    window->add(*page);
    window->show_all();
    // Passing the window forces the layout, so sizes and positions are valid when open() returns.
    pump(window.get());
    return *page;
  }
  // Switch rows do not derive from PreferenceTile, so they have to be asked for by their own type.
  // A missing title records a failure and returns null, which callers check before using the
  // result.
  template <class W = PreferenceTile>
  W* tile(const std::string& title) {
    std::vector<W*> all;
    collect(*page, all);
    for (auto* w : all) {
      if (w->titleLabel().get_text() == title) return w;
    }
    ADD_FAILURE() << "no tile titled " << title;
    return nullptr;
  }
  std::string subtitle(const std::string& title) {
    auto* w = tile(title);
    return w ? std::string(w->subtitleLabel().get_text()) : "";
  }
  // Activates the tile and answers its dialog with `answer`.
  template <class D>
  void edit(const std::string& title, const std::function<void(D&)>& answer) {
    auto* w = tile(title);
    // A failed ASSERT leaves just this helper. The calling test carries on, so its later checks
    // may fail too.
    ASSERT_NE(w, nullptr);
    w->clicked();
    // The dialog is looked up among visible windows, so it needs a chance to appear first. The
    // pump after the answer lets the returned value be written and the subtitle refreshed.
    pump();
    D* dialog = openDialog<D>();
    ASSERT_NE(dialog, nullptr) << title;
    answer(*dialog);
    pump();
  }
  // Replaces the whole text of the field and confirms. Whether the value is taken is left to the
  // caller to check, since the input may be refused.
  void enter(const std::string& title, const std::string& text) {
    edit<settings::SettingsInputDialog>(title, [&](settings::SettingsInputDialog& d) {
      d.field().set_text(text);
      d.okButton()->clicked();
    });
  }

  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store =
      core::preferences::loadSharedPreferences(home.path(), secrets);
  std::shared_ptr<PageClipboard> clipboard = std::make_shared<PageClipboard>();
  std::shared_ptr<PageConnection> connection = std::make_shared<PageConnection>();
  tk::VirtualClock clock;
  // The container is given the store as a raw pointer, so the store is declared before it. Members
  // are destroyed in reverse order: page, window and translations go first, then the container,
  // and the store after that.
  tk::state::Container c{{sharedPreferencesProvider.overrideWithValue(store.get()),
                          optionsClipboardProvider.overrideWithValue(clipboard),
                          appliedOptionsSourceProvider.overrideWithValue(connection)},
                         clock};
  std::unique_ptr<core::localization::Translations> t;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<ConfigOptionsPage> page;
};

TEST_F(ConfigOptionsPageTest, DrawsEverySectionWithTheExperimentalSuffix) {
  open();
  ::app::core::testing::writeScreenshot(*window, "options", "config_options_page");
  // The headers are collected in tree order, so this comparison checks the order of the sections
  // as well as their titles.
  std::vector<settings::SettingsSection*> sections;
  collect(*page, sections);
  std::vector<std::string> titles;
  for (auto* s : sections) titles.push_back(s->get_text());
  EXPECT_EQ(titles, (std::vector<std::string>{"Route Options", "DNS Options", "Inbound Options",
                                              "TLS Tricks (Experimental)", "Misc Options"}));
  EXPECT_NE(tile<SwitchPreferenceTile>("Block Advertisements (Experimental)"), nullptr);
  EXPECT_NE(tile<SwitchPreferenceTile>("Share VPN in Local Network (Experimental)"), nullptr);
  EXPECT_NE(tile<SwitchPreferenceTile>("Resolve Destination"), nullptr);
  // The retired fragment switch shows on and cannot be changed.
  auto* fragment = tile<SwitchPreferenceTile>("Enable TLS Fragment (Experimental)");
  ASSERT_NE(fragment, nullptr);
  EXPECT_TRUE(fragment->toggle().get_active());
  EXPECT_FALSE(fragment->toggle().get_sensitive());
  // The switch is on although the option reads false, which shows that the row is not bound to
  // this option: a bound row would display the stored value.
  EXPECT_FALSE(c.read(C::enableTlsFragment));
  // Options without a tile.
  std::vector<SwitchPreferenceTile*> switches;
  collect(*page, switches);
  // The list cannot be empty here, because the fragment switch was found above; the loop therefore
  // does check something.
  for (auto* s : switches) {
    EXPECT_NE(s->titleLabel().get_text(), "Enable Mux");
    EXPECT_NE(s->titleLabel().get_text(), "Enable Clash API");
  }
  EXPECT_EQ(subtitle("URL Test Interval"), "10 minutes");
  EXPECT_EQ(subtitle("TLS Fragment Size"), "10-30");
  // A screen reader names every switch and every other control by its row.
  EXPECT_EQ(::app::testing::unnamedControls(*page), std::vector<std::string>{});
}

TEST_F(ConfigOptionsPageTest, TheIntervalIsInWordsOfThePageLanguage) {
  // The translations are replaced before open(), because the page is built from the object that t
  // points to at that moment.
  t = core::localization::build(core::localization::AppLocale::ru).value();
  open();
  std::vector<PreferenceTile*> tiles;
  collect(*page, tiles);
  // Looks the row up by its translated title, so the test does not repeat the Russian wording of
  // the title.
  auto it = std::find_if(tiles.begin(), tiles.end(), [&](PreferenceTile* w) {
    return w->titleLabel().get_text() == t->config().urlTestInterval();
  });
  ASSERT_NE(it, tiles.end());
  // 600 seconds are 10 minutes, and Russian uses a different form of the noun after 10 than after
  // 1 or 2, so this also covers the plural rule.
  EXPECT_EQ((*it)->subtitleLabel().get_text(), "10 минут");
}

TEST_F(ConfigOptionsPageTest, TheFragmentSectionScrollsToTheTopOnlyWhenAsked) {
  // Low enough for the header to reach the top.
  window->set_default_size(600, 360);
  open();

  // Without a section the page stays at the top and no target is ever recorded.
  EXPECT_EQ(page->get_vadjustment()->get_value(), 0);
  EXPECT_FALSE(page->scrollTarget());
  window->remove();
  page.reset();
  open(ConfigOptionSection::fragment);
  // The target is known once the page has been laid out, which may take a frame, so the test waits
  // for it instead of checking right away.
  ASSERT_TRUE(waitFor([&] { return page->scrollTarget().has_value(); }));
  int x = 0, y = 0;
  // Gives the header's position inside the content box. Header and content move together, so y
  // does not depend on how far the page is scrolled and can be compared with the adjustment's
  // value.
  ASSERT_TRUE(page->fragmentHeader().translate_coordinates(page->content(), 0, 0, x, y));
  EXPECT_GT(y, 0);
  EXPECT_DOUBLE_EQ(*page->scrollTarget(), y);
  // With animations off the page is already at its target when the target is recorded.
  EXPECT_DOUBLE_EQ(page->get_vadjustment()->get_value(), y);
  ::app::core::testing::writeScreenshot(*window, "options", "config_options_page_fragment");
  // With animations on, the page glides there.
  window->remove();
  page.reset();
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  open(ConfigOptionSection::fragment);
  ASSERT_TRUE(waitFor([&] { return page->scrollTarget().has_value(); }));
  // The target is recorded when the glide starts, so at this point the page must still be above
  // it.
  EXPECT_LT(page->get_vadjustment()->get_value(), *page->scrollTarget());
  // The comparison is exact, so the last step of the glide has to land on the target itself. A
  // glide of 500 ms fits well within the five seconds waitFor() allows.
  EXPECT_TRUE(
      waitFor([&] { return page->get_vadjustment()->get_value() == *page->scrollTarget(); }));
  // This setting is shared by the whole process, so it is put back for the tests that follow.
  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  EXPECT_EQ(configOptionSectionFromName(std::string("fragment")), ConfigOptionSection::fragment);
  EXPECT_EQ(configOptionSectionFromName(std::string("dns")), std::nullopt);
  EXPECT_EQ(configOptionSectionFromName(std::nullopt), std::nullopt);
}

TEST_F(ConfigOptionsPageTest, ChoiceTilesOfferTheirChoicesAndStoreThePick) {
  // Written before the page exists, to show that the tiles pick up stored values when they are
  // built. Error is chosen because the picker does not offer it, and the DNS address so that the
  // region change below has something to reset.
  ASSERT_TRUE(c.notifier(C::logLevel).update(core::model::LogLevel::error));
  ASSERT_TRUE(c.notifier(C::directDnsAddress).update("9.9.9.9"));
  ASSERT_TRUE(c.notifier(C::remoteDnsDomainStrategy).update(singbox::DomainStrategy::preferIpv6));
  open();
  EXPECT_EQ(subtitle("Log Level"), "ERROR");
  EXPECT_EQ(subtitle("Remote DNS Domain Strategy"), "prefer_ipv6");
  EXPECT_EQ(subtitle("Direct DNS Domain Strategy"), "auto");
  EXPECT_EQ(subtitle("IPv6 Route"), "Disable");

  edit<settings::SettingsPickerDialog>("Log Level", [](settings::SettingsPickerDialog& d) {
    std::vector<std::string> labels;
    for (auto* r : d.rows()) labels.push_back(r->get_label());
    EXPECT_EQ(labels, (std::vector<std::string>{"TRACE", "DEBUG", "INFO", "WARN"}));
    for (auto* r : d.rows()) EXPECT_FALSE(r->get_active());  // error is not among them
    ::app::core::testing::writeScreenshot(d, "options", "log_level_picker");
    // Rows count from zero, so this picks DEBUG.
    d.rows()[1]->clicked();
  });
  EXPECT_EQ(c.read(C::logLevel), core::model::LogLevel::debug);
  EXPECT_EQ(subtitle("Log Level"), "DEBUG");

  // Choosing a region resets the direct DNS address to the new region's default.
  edit<settings::SettingsPickerDialog>("Region", [](settings::SettingsPickerDialog& d) {
    ASSERT_EQ(d.rows().size(), 8u);
    d.rows()[0]->clicked();  // ir
  });
  EXPECT_EQ(c.read(C::region), utils::Region::ir);
  EXPECT_EQ(store->getString("region"), "ir");
  // The stored address is gone rather than overwritten, so reading the option falls back to the
  // default, which the tile must show as well.
  EXPECT_FALSE(store->getString("direct-dns-address"));
  EXPECT_EQ(subtitle("Direct DNS"), c.read(C::directDnsAddress));
  EXPECT_NE(c.read(C::directDnsAddress), "9.9.9.9");

  // A picker closed without a choice changes nothing.
  edit<settings::SettingsPickerDialog>("TUN Implementation", [](settings::SettingsPickerDialog& d) {
    // Closing the dialog by its window button returns no value, and the tile's edit() then stops
    // before it writes or calls onChanged.
    d.response(Gtk::RESPONSE_DELETE_EVENT);
  });
  EXPECT_EQ(c.read(C::tunImplementation), singbox::TunImplementation::gvisor);
}

TEST_F(ConfigOptionsPageTest, ValueTilesConvertAndValidateWhatIsEntered) {
  open();
  struct Case {
    std::string tile;
    std::string text;
    std::function<bool()> expect;
  };
  // The rows run in order and share one container, so a later row may rely on an earlier one.
  // Entering "0" must leave the 2080 of the first row, and the empty Remote DNS must leave the
  // address entered before it. 70000 is above the highest port, 65535, so the default 16450 stays.
  const Case cases[] = {
      {"Mixed Port", "2080", [&] { return c.read(C::mixedPort) == 2080; }},
      {"Mixed Port", "0", [&] { return c.read(C::mixedPort) == 2080; }},
      {"Local DNS Port", "70000", [&] { return c.read(C::localDnsPort) == 16450; }},
      {"TLS Fragment Size", "10",
       [&] {
         return c.read(C::tlsFragmentSize) == utils::OptionalRange{10, std::nullopt};
       }},
      {"TLS Fragment Sleep", "1-2-3", [&] { return !store->getString("tls-fragment-sleep"); }},
      {"TLS Padding", "", [&] { return !store->getString("tls-padding-size"); }},
      {"Remote DNS", "udp://9.9.9.9",
       [&] { return c.read(C::remoteDnsAddress) == "udp://9.9.9.9"; }},
      // Refused by the preference's own validator.
      {"Remote DNS", "", [&] { return c.read(C::remoteDnsAddress) == "udp://9.9.9.9"; }},
      {"Connection Test URL", "not a url",
       [&] { return !store->getString("connection-test-url"); }},
  };
  for (const auto& k : cases) {
    enter(k.tile, k.text);
    EXPECT_TRUE(k.expect()) << k.tile << " <- \"" << k.text << "\"";
  }
  EXPECT_EQ(subtitle("Mixed Port"), "2080");
  // A range without an upper end is shown as its single number, not as "10-".
  EXPECT_EQ(subtitle("TLS Fragment Size"), "10");
  EXPECT_EQ(subtitle("Remote DNS"), "udp://9.9.9.9");

  // The port editor takes digits only and offers no suggestions; the text editor suggests.
  edit<settings::SettingsInputDialog>("Mixed Port", [](settings::SettingsInputDialog& d) {
    EXPECT_EQ(d.field().get_text(), "2080");
    EXPECT_TRUE(d.suggestionList().get_children().empty());
    d.resetButton()->clicked();
  });
  // Reset removes the stored key, so the value read is the default again and not a stored copy of
  // it.
  EXPECT_EQ(c.read(C::mixedPort), 7895);
  EXPECT_FALSE(store->getString("mixed-port"));
  edit<settings::SettingsInputDialog>("Direct DNS", [](settings::SettingsInputDialog& d) {
    EXPECT_FALSE(d.suggestionList().get_children().empty());
    d.cancelButton()->clicked();
  });
}

TEST_F(ConfigOptionsPageTest, TheIntervalSliderWorksInWholeMinutes) {
  struct Case {
    std::chrono::seconds stored;
    double start;
  };
  // The slider starts at the stored seconds divided by 60, held between 1 and 60: 30 s is under a
  // minute and starts at 1, 7200 s would be 120 and starts at 60, and 600 s starts at 10.
  const Case cases[] = {{30s, 1}, {7200s, 60}, {600s, 10}};
  open();
  for (const auto& k : cases) {
    ASSERT_TRUE(c.notifier(C::urlTestInterval).update(k.stored));
    pump();
    edit<settings::SettingsSliderDialog>(
        "URL Test Interval", [&](settings::SettingsSliderDialog& d) {
          EXPECT_EQ(d.slider().get_value(), k.start) << k.stored.count();
          // Cancelled, so that the limited start value is not written over the stored one.
          d.response(Gtk::RESPONSE_CANCEL);
        });
  }
  edit<settings::SettingsSliderDialog>("URL Test Interval", [](settings::SettingsSliderDialog& d) {
    d.slider().set_value(15);
    EXPECT_EQ(d.valueLabel().get_text(), "15 minutes");
    d.okButton()->clicked();
  });
  EXPECT_EQ(c.read(C::urlTestInterval), std::chrono::seconds(900));
  EXPECT_EQ(subtitle("URL Test Interval"), "15 minutes");
  // The slider counts minutes while the store keeps seconds: 15 * 60 = 900.
  EXPECT_EQ(store->getInt("url-test-interval"), 900);
}

// A keyboard user tabs down to a tile below the fold: the page follows the focus, so the tile is
// in view and a screen reader finds it among the shown nodes.
TEST_F(ConfigOptionsPageTest, TabbingToATileBelowTheFoldScrollsItIntoView) {
  // A low window, so that the Mixed Port tile starts outside the visible part.
  window->set_default_size(600, 360);
  open();
  auto* mixed = tile("Mixed Port");
  ASSERT_NE(mixed, nullptr);
  auto showing = [](Gtk::Widget& w) {
    // The call hands over a reference to the state set, so it is released below after the one
    // state was read.
    AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(w.gobj()));
    const bool shown = atk_state_set_contains_state(states, ATK_STATE_SHOWING);
    g_object_unref(states);
    return shown;
  };
  // Checks the starting point: if the tile were already in view, the test would prove nothing.
  EXPECT_FALSE(showing(*mixed));
  ::app::testing::focusWindow(*window);
  // The limit of 100 presses ends the loop if the focus never reaches the tile; the check after it
  // then reports the failure.
  for (int i = 0; i < 100 && !mixed->has_focus(); ++i) {
    ::app::testing::pressKey(*window, GDK_KEY_Tab);
    pump(window.get());
  }
  ASSERT_TRUE(mixed->has_focus());
  int x = 0, y = 0;
  ASSERT_TRUE(mixed->translate_coordinates(page->content(), 0, 0, x, y));
  const auto adjustment = page->get_vadjustment();
  // The tile's top and bottom must both lie between the scroll position and that position plus the
  // page height, so a partly visible tile fails.
  EXPECT_GE(y, adjustment->get_value());
  EXPECT_LE(y + mixed->get_allocated_height(),
            adjustment->get_value() + adjustment->get_page_size());
  EXPECT_TRUE(showing(*mixed));
}

TEST_F(ConfigOptionsPageTest, SwitchesWriteAndFollowTheirOption) {
  open();
  auto* ads = tile<SwitchPreferenceTile>("Block Advertisements (Experimental)");
  ASSERT_NE(ads, nullptr);
  EXPECT_FALSE(ads->toggle().get_active());
  // Setting the switch in code raises the same change signal as a click, so this goes through the
  // tile's write path.
  ads->toggle().set_active(true);
  pump();
  EXPECT_TRUE(c.read(C::blockAds));
  EXPECT_EQ(store->getBool("block-ads"), true);
  // A change made elsewhere shows at once.
  c.notifier(C::blockAds).update(false);
  pump();
  EXPECT_FALSE(ads->toggle().get_active());
}

TEST_F(ConfigOptionsPageTest, WhileConnectedAnEditRaisesTheReconnectFlag) {
  connection->isConnected = true;
  // Keeps a copy of the options as they are before the edit. The edit changes the current options
  // to port 2081 and leaves the copy alone, and that difference is what raises the flag.
  connection->applied = c.read(C::singboxConfigOptions);
  c.read(configOptionNotifierProvider);
  pump();
  open();
  enter("Mixed Port", "2081");
  c.read(configOptionNotifierProvider);
  pump();
  // A null pointer means the provider has no value yet, which must count as a failure and not as a
  // lowered flag.
  const bool* flag = c.read(configOptionNotifierProvider).valueOrNull();
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(*flag);
}

TEST_F(ConfigOptionsPageTest, TheMenuCopiesImportsAfterConfirmingAndResets) {
  open();
  auto* menu = page->createMenuButton();
  std::vector<Gtk::MenuItem*> items;
  collect(*menu->get_popup(), items);
  std::vector<std::string> labels;
  for (auto* i : items) {
    labels.push_back(i->get_label());
    int h = 0;
    // Width and height both go into h. GTK writes the height last, so the height is what gets
    // compared.
    i->get_size_request(h, h);
    EXPECT_EQ(h, ConfigOptionsPage::kMenuItemHeight);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Copy Anonymous Options to Clipboard",
                                              "Copy All Options to Clipboard",
                                              "Import Options From Clipboard", "Reset Options"}));
  // The button was never put into a container, so nothing else would free it.
  delete menu;

  page->copyOptions(true);
  pump();
  ASSERT_TRUE(clipboard->text);
  // The anonymous copy leaves the key out altogether, while the full copy below contains it even
  // though no license was set.
  EXPECT_FALSE(Json::parse(*clipboard->text)["warp"].contains("license-key"));
  page->copyOptions(false);
  pump();
  EXPECT_TRUE(Json::parse(*clipboard->text)["warp"].contains("license-key"));

  // Import: nothing before the confirmation's OK.
  clipboard->text =
      R"({"mixed-port": 3000, "log-level": "debug", "tls-tricks": {"padding-size": "5-9"}})";
  page->importOptions();
  pump();
  auto* confirm = openDialog<common::ConfirmationDialog>();
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->titleLabel().get_text(), "Import Options From Clipboard");
  EXPECT_EQ(confirm->messageLabel().get_text(),
            "This will rewrite all config options with provided values. Are you sure?");
  ::app::core::testing::writeScreenshot(*confirm, "options", "import_confirmation");
  confirm->cancelButton()->clicked();
  pump();
  // Still the default, so cancelling has imported nothing from the clipboard text.
  EXPECT_EQ(c.read(C::mixedPort), 7895);
  page->importOptions();
  pump();
  confirm = openDialog<common::ConfirmationDialog>();
  ASSERT_NE(confirm, nullptr);
  confirm->okButton()->clicked();
  pump();
  EXPECT_EQ(c.read(C::mixedPort), 3000);
  EXPECT_EQ(c.read(C::logLevel), core::model::LogLevel::debug);
  // The padding sits in a nested object as the text "5-9" and must arrive as a range from 5 to 9.
  EXPECT_EQ((c.read(C::tlsPaddingSize)), (utils::OptionalRange{5, 9}));
  EXPECT_EQ(subtitle("Mixed Port"), "3000");
  EXPECT_EQ(subtitle("TLS Padding"), "5-9");

  // Reset, without confirmation.
  page->resetOptions();
  pump();
  EXPECT_EQ(c.read(C::mixedPort), 7895);
  EXPECT_EQ(c.read(C::logLevel), core::model::LogLevel::warn);
  EXPECT_EQ(subtitle("Mixed Port"), "7895");
}

TEST_F(ConfigOptionsPageTest, QuickSettingsSwitchTheServiceModeThenClose) {
  int closes = 0;
  // The callback just counts, so the sheet stays in the window after it asks to close and the test
  // can go on using it.
  auto sheet = std::make_unique<QuickSettingsModal>(c, *t, [&] { ++closes; });
  window->add(*sheet);
  window->show_all();
  pump();
  ::app::core::testing::writeScreenshot(*window, "options", "quick_settings");
  EXPECT_EQ(::app::testing::unnamedControls(*sheet), std::vector<std::string>{});
  ASSERT_EQ(sheet->rows().size(), 4u);
  EXPECT_TRUE(sheet->rows()[1]->get_active());  // the default, computer-wide
  EXPECT_LE(sheet->card().get_allocated_width(), QuickSettingsModal::kMaxWidth);
  sheet->rows()[2]->set_active(true);
  pump();
  EXPECT_EQ(c.read(C::serviceMode), singbox::ServiceMode::tun);
  // The stored text differs from the name in code: the mode tun is saved as "vpn".
  EXPECT_EQ(store->getString("service-mode"), "vpn");
  // One choice must ask to close once, even though it changes the selected state of two rows.
  EXPECT_EQ(closes, 1);
  // A change from elsewhere (the tray) moves the selection without closing.
  c.notifier(C::serviceMode).update(singbox::ServiceMode::proxy);
  pump();
  EXPECT_TRUE(sheet->rows()[0]->get_active());
  EXPECT_EQ(closes, 1);
  // A tap on the layer beside the card closes the sheet; one on the card does not.
  auto press = [](Gtk::Widget& w) {
    GdkEvent* e = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free() drops a reference to the event's window, so the event needs one of its own.
    e->button.window = GDK_WINDOW(g_object_ref(w.get_window()->gobj()));
    e->button.button = 1;
    // A real button press carries a pointer device, and code that handles the event may ask for
    // it, so the seat's pointer is filled in.
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(
                                gdk_window_get_display(e->button.window))));
    gtk_widget_event(w.gobj(), e);
    gdk_event_free(e);
  };
  press(sheet->card());
  pump();
  EXPECT_EQ(closes, 1);
  press(*sheet);
  pump();
  EXPECT_EQ(closes, 2);
  // The sheet is local to this test and is destroyed before TearDown() runs, so it leaves the
  // window here.
  window->remove();
}

}  // namespace
}  // namespace app::features::config_option
