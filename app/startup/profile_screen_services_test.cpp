// The profile screens inside the root view, over the services the start-up makes for them, on the
// test display (Xvfb): a profile is added by its URL from a loopback subscription server on the
// "profiles/new" page, appears in the profiles sheet, is opened from its card's menu, renamed and
// saved (row and configuration file stay consistent), and deleted from the menu after the
// confirmation; failed adds and updates show the repository's failure in the screen's dialog.
// Screenshots go into the build's artifacts/profiles folder.
#include "app/startup/profile_screen_services.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/notification/message_board.h"
#include "app/core/preferences/preference_provider.h"
#include "app/core/router/routes.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/retry_pauses.h"
#include "app/core/testing/screenshot.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/app/view/app.h"
#include "app/features/common/view/confirmation_dialog.h"
#include "app/features/config_option/notifier/warp_option_notifier.h"
#include "app/features/profile/view/profile_details_page.h"
#include "app/features/profile/view/profiles_overview_modal.h"
#include "app/features/profile/testing/profile_test_store.h"
#include "app/singbox/singbox_service_provider.h"
#include "toolkit/prefs/secret_store.h"
#include "toolkit/testing/display.h"

namespace app::startup {
namespace {

namespace fs = std::filesystem;
namespace profile = features::profile;
namespace router = core::router;
using core::testing::readFile;

// Walks the widget tree depth first, parents before children, and collects each widget of type W;
// an empty `name` matches every name. A match does not end the descent, so a W inside another W is
// found too. The pointers are borrowed from the tree and are good only until the screen is
// rebuilt.
template <class W>
std::vector<W*> findAll(Gtk::Widget& root, const std::string& name = {}) {
  std::vector<W*> out;
  if (auto* typed = dynamic_cast<W*>(&root); typed && (name.empty() || root.get_name() == name)) {
    out.push_back(typed);
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      auto more = findAll<W>(*child, name);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// Looks only at the menu's direct items and compares the whole label, so the text must come from
// the same translations the screen uses. Null means no such item, which callers assert on before
// activating it.
Gtk::MenuItem* itemLabelled(Gtk::Menu& menu, const std::string& label) {
  for (auto* child : menu.get_children()) {
    auto* item = dynamic_cast<Gtk::MenuItem*>(child);
    if (item && item->get_label() == label) return item;
  }
  return nullptr;
}

// Puts the real screens over the test store's repository, server and fake core. SetUp builds from
// the preferences up to the app, each step handing raw pointers to the next, and TearDown takes
// the upper layers down again in the opposite direction.
class ProfileScreensInTheAppTest : public ::testing::Test,
                                   public profile::testing::ProfileTestStore {
 protected:
  void SetUp() override {
    // The last argument 0 keeps a value the environment already has. It is set before the display
    // opens because the toolkit reads it while it starts.
    setenv("NO_AT_BRIDGE", "1", 0);
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
    // No Gtk::Main or Gtk::Application is made here, so the table that wraps GTK objects in their
    // gtkmm classes has to be filled by hand; the dynamic_casts in the searches rely on it.
    Gtk::Main::init_gtkmm_internals();
    // With animations off, a page or sheet is in its final place once the window has settled, so
    // searches and screenshots do not catch a half-finished transition.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    ASSERT_TRUE(core::theme::applyTheme(core::theme::AppThemeMode::light));
    store_ = core::preferences::loadSharedPreferences(home.appDir(), secrets_);
    general_ = std::make_unique<core::preferences::GeneralPreferences>(*store_);
    general_->introCompleted.update(true);
    textStore_ = std::make_unique<core::preferences::PreferenceTextStoreAdapter>(*store_);
    // An empty list of device locales and a callback that drops its arguments keep the machine's
    // own language settings out of the test.
    locale_ = std::make_unique<core::localization::LocalePreferences>(
        *textStore_, std::vector<core::localization::DeviceLocale>{},
        [](std::string_view, std::string_view) {});
    ASSERT_TRUE(core::localization::preloadTranslations(*locale_));
    // The overrides make the container hand out the fixture's own objects, so what the screens do
    // can be checked directly in `database`, `fake` and `store_`. The repository belongs to the
    // fixture, hence the shared pointer with a deleter that does nothing; a normal one would
    // delete a member.
    container_ = std::make_unique<tk::state::Container>(std::vector<tk::state::Override>{
        profile::profileRepositoryProvider.overrideWithValue(
            std::shared_ptr<profile::ProfileRepository>(&repo, [](profile::ProfileRepository*) {})),
        core::preferences::sharedPreferencesProvider.overrideWithValue(store_.get()),
        singbox::singboxServiceProvider.overrideWithValue(core)});
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(868, 720);
    // The services get plain pointers to the container, store and preferences, so those must
    // outlive `screens_`. The window comes through a function that reads `window_` at the time of
    // the call.
    screens_ = std::make_unique<ProfileScreenServices>(
        ProfileScreenServices::Deps{.container = container_.get(),
                                    .store = store_.get(),
                                    .general = general_.get(),
                                    .locale = locale_.get(),
                                    .window = [this] { return window_.get(); }});
    features::app::AppServices services;
    services.general = general_.get();
    services.locale = locale_.get();
    services.deepLinks = &deepLinks_;
    services.profiles = screens_->pages();
    app_ = std::make_unique<features::app::App>(std::move(services));
    window_->add(app_->widget());
    window_->show();
    settle();
  }
  // The order matters: the app's widget leaves the window before the app is destroyed, and the app
  // goes before the services whose pages it was given. The window goes last, since settle() and
  // the services' window function both still use it.
  void TearDown() override {
    window_->hide();
    window_->remove();
    app_.reset();
    settle();
    screens_.reset();
    window_.reset();
  }

  void settle() { ::app::core::testing::settleWindow(*window_, 5); }
  // Settles the window before each check, so `done` sees widgets that are already built and laid
  // out. Gives false when the condition was not met in the time runUntil allows, so callers wrap
  // it in ASSERT_TRUE.
  bool settleUntil(const std::function<bool()>& done) {
    return tk::runUntil([&] {
      settle();
      return done();
    });
  }
  // Searches anew on every call, because navigation can replace the page and a kept pointer would
  // dangle. When several are in the tree the last in walk order is taken; null when there is none,
  // which the waiting conditions check first.
  profile::details::ProfileDetailsPage* detailsPage() {
    auto pages = findAll<profile::details::ProfileDetailsPage>(app_->widget());
    return pages.empty() ? nullptr : pages.back();
  }
  profile::overview::ProfilesOverviewModal* overview() {
    auto sheets = findAll<profile::overview::ProfilesOverviewModal>(app_->widget());
    return sheets.empty() ? nullptr : sheets.back();
  }

  // Declared in the order of dependence: members are destroyed in reverse, so the container goes
  // before the preferences it was given, and the store before the secrets it was loaded with.
  tk::prefs::MemorySecretStore secrets_;
  std::unique_ptr<core::preferences::Store> store_;
  std::unique_ptr<core::preferences::GeneralPreferences> general_;
  std::unique_ptr<core::preferences::PreferenceTextStoreAdapter> textStore_;
  std::unique_ptr<core::localization::LocalePreferences> locale_;
  std::unique_ptr<tk::state::Container> container_;
  core::router::DeepLinkNotifier deepLinks_;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<ProfileScreenServices> screens_;
  std::unique_ptr<features::app::App> app_;
  core::localization::Translations t;
};

TEST_F(ProfileScreensInTheAppTest, AddByUrlOpenRenameAndDeleteFromTheOverview) {
  server.set("/sub", ::base::testing::TestReply::ok(profile::testing::engineJson("Loopback Sub"),
                                                    profile::testing::subHeaders("Loopback Sub")));
  const std::string url = server.url("/sub");
  // The core's complete configuration of the profile, which the details page's editor shows.
  fake.reply(
      "generateConfig",
      nlohmann::ordered_json{
          {"data", {{"config_content", profile::testing::engineJson("proxy-a")}}}, {"ok", true}}
          .dump());

  // Add by URL on the new-profile page; a successful save closes it.
  router::NewProfileRoute().push(app_->router());
  // Waits for the name field and not just for the page, since the page can be in the tree before
  // its form is.
  ASSERT_TRUE(settleUntil([&] { return detailsPage() && detailsPage()->nameEntry(); }));
  detailsPage()->nameEntry()->set_text("Loopback");
  detailsPage()->urlEntry()->set_text(url);
  detailsPage()->saveButton().clicked();
  // The route is the sign of success here: the page was pushed over "/", and only after it closes
  // does the location read "/" again. On a timeout the log text tells why the save did not finish.
  ASSERT_TRUE(settleUntil([&] { return app_->router().location() == "/"; })) << logText();
  auto rows = database.profileEntries().all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].url, url);
  // The store was empty before, so this also checks that the first profile added becomes the
  // active one.
  EXPECT_TRUE(rows[0].active);
  const std::string id = rows[0].id;
  ASSERT_TRUE(fs::exists(fileOf(id)));
  // Kept as the reference for the rename below, which must leave the file's bytes alone.
  const std::string config = readFile(fileOf(id));

  // The profiles sheet lists it; its menu's Edit opens the details page.
  router::ProfilesOverviewRoute().push(app_->router());
  ASSERT_TRUE(
      settleUntil([&] { return overview() && overview()->cards().get_children().size() == 1; }));
  app::core::testing::writeScreenshot(*window_, "profiles", "app-overview");
  const profile::ProfileEntity entity = profile::toEntity(rows[0]);
  auto menu = overview()->menuOf(entity);
  Gtk::MenuItem* edit = itemLabelled(*menu, t.profile().edit().buttonTxt());
  ASSERT_TRUE(edit);
  // Activating the item runs its handler without popping the menu up, so the test needs no pointer
  // or keyboard grab on the display.
  edit->activate();
  // Both the route and the form are awaited, as the location can change before the page is built.
  // The id in the expected route also proves that the menu opened this profile and no other.
  ASSERT_TRUE(settleUntil([&] {
    return app_->router().location() == router::ProfileDetailsRoute(id).location() &&
           detailsPage() && detailsPage()->nameEntry();
  })) << app_->router().location()
      << logText();
  EXPECT_EQ(detailsPage()->nameEntry()->get_text(), rows[0].name);
  ASSERT_TRUE(detailsPage()->editor());
  app::core::testing::writeScreenshot(*detailsPage(), "profiles", "app-details");

  // Rename and save: only the name changes; the configuration file stays as it was.
  detailsPage()->nameEntry()->set_text("Renamed");
  detailsPage()->saveButton().clicked();
  // This time the page was opened from the sheet, so closing it leads back to "/profiles" and not
  // to "/".
  ASSERT_TRUE(settleUntil([&] { return app_->router().location() == "/profiles"; })) << logText();
  rows = database.profileEntries().all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Renamed");
  EXPECT_EQ(rows[0].url, url);
  EXPECT_TRUE(rows[0].active);
  EXPECT_EQ(readFile(fileOf(id)), config);

  // Delete from the card's menu, after the confirmation.
  ASSERT_TRUE(
      settleUntil([&] { return overview() && overview()->cards().get_children().size() == 1; }));
  // The menu is built again from the row just read, so that it belongs to the renamed profile and
  // not to the entity from before the save.
  auto again = overview()->menuOf(profile::toEntity(rows[0]));
  Gtk::MenuItem* del = itemLabelled(*again, t.profile().delete_().buttonTxt());
  ASSERT_TRUE(del);
  del->activate();
  features::common::ConfirmationDialog* confirm = nullptr;
  // The confirmation is a window of its own and not part of the app's widget tree, so findAll
  // could not reach it; the toplevels are searched instead. Hidden dialogs are passed over.
  ASSERT_TRUE(settleUntil([&] {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      if (auto* d = dynamic_cast<features::common::ConfirmationDialog*>(w); d && d->is_visible())
        confirm = d;
    }
    return confirm != nullptr;
  }));
  confirm->okButton()->clicked();
  // The row and its card need not vanish in the same turn of the main loop, so both are awaited.
  // The file is then checked without any wait: it must be gone by the time the other two are.
  ASSERT_TRUE(settleUntil([&] {
    return database.profileEntries().all().empty() && overview() &&
           overview()->cards().get_children().empty();
  }));
  EXPECT_FALSE(fs::exists(fileOf(id)));
}

TEST_F(ProfileScreensInTheAppTest, AddWarpStillAddsTheProfileWhenTheCoreRefusesTheAccounts) {
  store_->setBool(profile::add::kWarpConsentKey, true);  // accepted once before
  fake.reply("generateWarpConfig", R"({"ok":false,"error":"WARP generation is disabled"})");
  profile::add::AddWarpProfileDeps deps = screens_->pages().warp;
  // `deps` is a local copy, so setting the add action here changes nothing in the services' own
  // pages.
  deps.addProfile = screens_->pages().addProfile;
  ASSERT_TRUE(profile::testing::settled(profile::add::addWarpProfile(deps))) << logText();
  const auto& warp = container_->read(features::config_option::warpOptionNotifierProvider);
  // The refusal must end as a finished value that reads false, not as an error or a generation
  // still running. That is how the add can go on and store its one profile below.
  ASSERT_TRUE(warp.configGeneration.hasValue());
  EXPECT_FALSE(*warp.configGeneration.valueOrNull()) << "the refusal stays with the WARP options";
  auto rows = database.profileEntries().all();
  ASSERT_EQ(rows.size(), 1u) << logText();
  EXPECT_EQ(rows[0].name, profile::kWarpProfileName) << "region cn adds the fixed WARP content";
}

// What the real repository answers when an add or an update fails (the loopback server, the fake
// core) is the dialog the user reads: the screen's action as its title, the failure as its text.
// The store is left as it was, and the holder's log line carries the failure's text form.
TEST_F(ProfileScreensInTheAppTest, FailedAddsAndUpdatesShowTheRepositorysFailure) {
  // The board has a clock of its own, apart from `httpClock`, which the waits below use to get
  // past the download's retries.
  tk::VirtualClock boardClock;
  core::notification::MessageBoard board(boardClock);
  // Declared after the board, so it is destroyed first and the board is never left installed after
  // its own end.
  core::notification::MessageBoard::Installation installed(board);
  using Dialog = core::notification::MessageBoard::Dialog;
  struct Case {
    const char* name;
    // A function and not a ready string, because the loop resets the fake core before each case;
    // answers scripted while the table is built would be wiped before use.
    std::function<std::string()> arrange;  // answers what is added
    std::string message;  // the whole text, or its start when the rest is the system's words
    bool whole = true;
  };
  const Case cases[] = {
      {"a subscription the server does not have",
       [&] {
         server.set("/gone", ::base::testing::TestReply{404, {}, "gone"});
         return server.url("/gone");
       },
       "Bad Response"},
      {"a server that is not there", [] { return std::string("http://127.0.0.1:1/sub"); },
       "Connection Error\nFailed to connect to 127.0.0.1 port 1", false},
      {"a subscription the core refuses",
       [&] {
         server.set("/refused", ::base::testing::TestReply::ok(
                                    "{\"outbounds\":[]}", profile::testing::subHeaders("Refused")));
         fake.reply("parseConfig", profile::testing::refusal("outbounds: no usable node"));
         return server.url("/refused");
       },
       "Invalid Configs\noutbounds: no usable node"},
      {"a server that answers an HTML page",
       [&] {
         // No core refusal is scripted for this case, so the expected text has to come from the
         // app's own check of the answer, even though the status is a success.
         server.set("/page", ::base::testing::TestReply::ok(
                                 "<!DOCTYPE html><html><body>Maintenance</body></html>",
                                 profile::testing::subHeaders("Page")));
         return server.url("/page");
       },
       "Invalid Configs\nThe subscription answered with an HTML page, not a profile. Nothing "
       "stored was changed; try again later."},
      {"pasted content the core refuses",
       [&] {
         // Content and not an address is added here, so the server takes no part; the core's
         // refusal must read the same as for a downloaded subscription.
         fake.reply("parseConfig", profile::testing::refusal("outbounds: no usable node"));
         return std::string("#profile-title: Pasted\n{\"outbounds\":[]}");
       },
       "Invalid Configs\noutbounds: no usable node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the answers scripted by the case before. It also turns off the writing of parsed
    // configurations, so that has to be switched on again after each reset.
    fake.reset();
    fake.writeParsedConfig(true);
    // Without this the search for the log line further down could find the record of an earlier
    // case.
    logs->records.clear();
    const auto before = database.profileEntries().all();
    // The user read the last case's dialog: a failure equal to one still waiting adds none.
    while (!board.dialogs().empty()) board.dismissDialog(board.dialogs().front().id);
    // The loop above has emptied the board, so this is 0 and the case must bring it to exactly 1.
    const std::size_t shown = board.dialogs().size();
    auto added = screens_->pages().addProfile(c.arrange());
    ASSERT_TRUE(core::testing::settlePastRetries(httpClock, added)) << logText();
    ASSERT_EQ(board.dialogs().size(), shown + 1) << logText();
    const Dialog& d = board.dialogs().back();
    EXPECT_EQ(d.title, "Failed to Add Profile");
    // For a case with `whole` false only the start is compared: the unreachable server's expected
    // text has 54 characters, so the first 54 of the dialog's count and the system's words after
    // them may vary. A shorter message is compared as it is and fails without throwing.
    EXPECT_EQ(c.whole ? d.message : d.message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(database.profileEntries().all(), before) << "a failed add stores nothing";
    // Searches from the newest record back, so the latest line with this message is the one
    // checked.
    const auto logged = std::find_if(logs->records.rbegin(), logs->records.rend(),
                                     [](auto& r) { return r.message == "failed to add profile"; });
    ASSERT_NE(logged, logs->records.rend());
    ASSERT_TRUE(logged->failure);
    EXPECT_EQ(logged->errorText, logged->failure->toString());
  }

  // An update of a stored profile whose subscription is gone.
  fake.reset();
  fake.writeParsedConfig(true);
  // The reset just before is needed here: the last case left a refusal for "parseConfig", which
  // would keep this profile from being stored.
  const profile::ProfileEntry row = addServed("/sub", "Stored");
  // Replaces the answer at the same path only after the profile is stored, so its saved address
  // now leads to a 404.
  server.set("/sub", ::base::testing::TestReply{404, {}, "gone"});
  // The last case's dialog was not dismissed, so the board is not empty. The count is taken as a
  // base, and one more than it marks the end of the update.
  const std::size_t shown = board.dialogs().size();
  // The test keeps no result of the update, so the new dialog is its only sign that it has
  // finished. `remote()` is dereferenced, which needs a profile that was added by URL.
  screens_->pages().updateProfile(*profile::toEntity(row).remote());
  ASSERT_TRUE(core::testing::runUntilPastRetries(httpClock, [&] {
    return board.dialogs().size() > shown;
  })) << logText();
  EXPECT_EQ(board.dialogs().back().title, "Failed to Update Profile");
  EXPECT_EQ(board.dialogs().back().message, "Bad Response");
  EXPECT_EQ(readFile(fileOf(row.id)), profile::testing::engineJson("Stored"));

  // An update answered 200 with an empty body keeps the working profile and says why.
  server.set("/sub", ::base::testing::TestReply::ok("", profile::testing::subHeaders("Stored")));
  // The "Bad Response" dialog still waits on the board. This failure has a different text, so it
  // is not taken for the same one and adds a dialog.
  const std::size_t shownBeforeEmpty = board.dialogs().size();
  screens_->pages().updateProfile(*profile::toEntity(row).remote());
  ASSERT_TRUE(core::testing::runUntilPastRetries(httpClock, [&] {
    return board.dialogs().size() > shownBeforeEmpty;
  })) << logText();
  EXPECT_EQ(board.dialogs().back().title, "Failed to Update Profile");
  // rfind with position 0 tests the start only: it gives 0 when the message begins with this text.
  // The words that follow are left open.
  EXPECT_EQ(board.dialogs().back().message.rfind(
                "Invalid Configs\nThe subscription answered with an empty body, not a profile.", 0),
            0u)
      << board.dialogs().back().message;
  // After two failed updates the file must still hold what the first download stored.
  EXPECT_EQ(readFile(fileOf(row.id)), profile::testing::engineJson("Stored"));
}

}  // namespace
}  // namespace app::startup
