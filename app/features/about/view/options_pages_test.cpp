// The logs and about pages on the test display (Xvfb). The logs page follows a core log that
// grows on disk through the real log repository; the about page shows the build's version and
// copies the proxy address as the port preference has it. Each writes a screenshot into the
// build's artifacts/options folder.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <fstream>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/app_icons.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/about/view/about_page.h"
#include "app/features/about/view/wechat_contact_dialog.h"
#include "app/core/widgets/title_width.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/log/data/log_repository.h"
#include "app/features/log/notifier/logs_overview_notifier.h"
#include "app/features/log/view/logs_overview_page.h"
#include "app/singbox/ffi_singbox_service.h"
#include "app/singbox/singbox_service_provider.h"
#include "app/testing/accessibility.h"
#include "base/testing/test_http_server.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/testing/display.h"

namespace app::features {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::app::core::testing::findNamed;

// Collects the widgets that have both the type and the name, `root` included, walking parents
// before children and children in their container's order. For a list this gives the entries from
// top to bottom, which lets the tests take index 0 as the first entry shown. The walk goes on
// below a match.
template <class W>
std::vector<W*> allNamed(Gtk::Widget& root, const std::string& name) {
  std::vector<W*> out;
  if (auto* typed = dynamic_cast<W*>(&root); typed && root.get_name() == name) out.push_back(typed);
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      for (auto* w : allNamed<W>(*child, name)) out.push_back(w);
    }
  }
  return out;
}

// A file watcher the test triggers by hand, as the desktop's monitor would on a write.
class ManualFileWatcher final : public singbox::FileWatcher {
 public:
  // The path is ignored: whichever file is watched, its changes come from the one controller
  // below.
  tk::Stream<singbox::FileChange> watch(const fs::path&) override { return changes.stream(); }
  // Open to the tests, which add a change after writing to the file, or an error to break the
  // watch.
  tk::StreamController<singbox::FileChange> changes;
};

// Gives the tests a light test display, a window of 868 by 720 and a preference store in a
// temporary data folder. The order of the members matters: `store_` is made from `home_` and
// `secrets_`, so these must be declared before it and outlive it.
class OptionsPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a window
    // that was not made.
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    window_ = std::make_unique<::app::core::testing::PageTestWindow>(868, 720);
  }
  // Runs after the test body, when the pages, being locals there, are already destroyed.
  void TearDown() override { window_.reset(); }
  void show(Gtk::Widget& widget) { window_->showPage(widget); }
  void settle() { window_->settle(); }

  std::shared_ptr<core::testing::RecordingPrinter> logs_ = core::testing::recordLogs();
  core::testing::TempDataHome home_;
  tk::prefs::MemorySecretStore secrets_;
  std::unique_ptr<core::preferences::Store> store_ =
      core::preferences::loadSharedPreferences(home_.path(), secrets_);
  std::unique_ptr<::app::core::testing::PageTestWindow> window_;
};

// The message texts in the order the page shows them; an empty result means that no entry is on
// screen.
std::vector<std::string> shownMessages(Gtk::Widget& page) {
  std::vector<std::string> out;
  for (auto* label : allNamed<Gtk::Label>(page, "logs-entry-message"))
    out.push_back(label->get_text());
  return out;
}

// Takes one page through its whole life: lines arrive, are filtered, held back by a pause and
// cleared. The steps build on each other, so the expected counts depend on all the lines written
// before and on the level chosen last.
TEST_F(OptionsPagesTest, LogsPageFollowsTheGrowingCoreLog) {
  auto watcher = std::make_shared<ManualFileWatcher>();
  singbox::SingboxServiceOptions options;
  // No core takes part in this test: the lines of its log are written by the test itself.
  options.libraryName = "no-such-core.so";
  options.fileWatcher = watcher;
  auto bridge = singbox::SingboxService::create(options);
  const log::LogPathResolver paths(home_.path() / "logs");
  auto repo = std::make_shared<log::LogRepositoryImpl>(bridge, paths);
  // The page finds its repository through the container, so the override makes it read the same
  // folder the test writes to.
  tk::state::Container container(
      {log::logRepositoryProvider.overrideWithValue(std::shared_ptr<log::LogRepository>(repo))});
  bool initialised = false;
  repo->init()().then([&](const auto& r) { initialised = r.has_value(); });
  // The repository starts up asynchronously, and the page is built only once that has succeeded.
  ASSERT_TRUE(tk::runUntil([&] { return initialised; }));

  std::vector<std::string> opened;
  log::LogsPageServices services;
  services.container = &container;
  services.logDirectory = paths.directory();
  services.openFile = [&](const std::string& uri) { opened.push_back(uri); };
  services.colors = core::theme::AppSkinPalettes::resolve().lightSemanticColors;
  auto translations = core::localization::buildSync(core::localization::AppLocale::en).value();
  log::LogsOverviewPage page(*translations, services, {});
  show(page);
  EXPECT_EQ(::app::testing::unnamedControls(page), std::vector<std::string>{})
      << "a screen reader names every control of the toolbar";

  // Appends to the core's log and then reports the change. The stream is a temporary that closes
  // at the end of its statement, so the text is on disk before the watcher speaks; in the other
  // order the reader could find nothing new.
  auto write = [&](const std::string& text) {
    std::ofstream(paths.coreFile(), std::ios::app) << text;
    watcher->changes.add(singbox::FileChange::modified);
  };
  write("+0800 2026-12-15 18:30:01 INFO router: started\n");
  ASSERT_TRUE(tk::runUntil([&] {
    // Settling inside the condition lets the page take in new entries before they are counted
    // again.
    settle();
    return shownMessages(page).size() == 1;
  }));
  // Two lines under a single change: the reader has to take all the text that was added, not one
  // line for each report.
  write(
      "+0800 2026-12-15 18:30:02 WARN dns: slow answer\n"
      "+0800 2026-12-15 18:30:03 ERROR outbound: dial failed\n");
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return shownMessages(page).size() == 3;
  }));
  // Newest first, the level in capitals above each message.
  auto messages = shownMessages(page);
  // The last line written comes first, so the one from 18:30:01 has moved from index 0 to index 2.
  EXPECT_NE(messages[0].find("dial failed"), std::string::npos) << messages[0];
  EXPECT_NE(messages[2].find("started"), std::string::npos) << messages[2];
  auto levels = allNamed<Gtk::Label>(page, "logs-entry-level");
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0]->get_text(), "ERROR");

  // The level choice hides the info line.
  findNamed<Gtk::ComboBoxText>(page, "logs-level-choice")->set_active_id("warn");
  settle();
  // Of INFO, WARN and ERROR the last two remain.
  EXPECT_EQ(shownMessages(page).size(), 2u);
  ::app::core::testing::writeScreenshot(*window_, "options", "logs_overview");

  // Pausing holds the view while the file grows.
  findNamed<Gtk::Button>(page, "logs-pause-button")->clicked();
  settle();
  EXPECT_EQ(findNamed<Gtk::Button>(page, "logs-pause-button")->get_tooltip_text(), "Resume");
  EXPECT_EQ(findNamed<Gtk::Button>(page, "logs-pause-button")->get_accessible()->get_name(),
            "Resume")
      << "a screen reader names the action the tooltip offers";
  write("+0800 2026-12-15 18:30:04 WARN dns: later\n");
  // There is no event to wait for when nothing should happen, so a few rounds of the main loop
  // give a wrong update the time to show itself.
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_EQ(shownMessages(page).size(), 2u);
  findNamed<Gtk::Button>(page, "logs-pause-button")->clicked();
  // The line written during the pause was not lost: it joins the two already shown once the page
  // resumes.
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return shownMessages(page).size() == 3;
  }));

  // Both menu items open the folder of the two files.
  auto* menu = findNamed<Gtk::MenuButton>(page, "logs-menu-button")->get_popup();
  for (auto* item : menu->get_children()) dynamic_cast<Gtk::MenuItem*>(item)->activate();
  const std::string folder = Glib::filename_to_uri(paths.directory().string());
  // Comparing the whole list also proves that the menu has two entries that open something, and
  // that nothing was opened earlier.
  EXPECT_EQ(opened, (std::vector<std::string>{folder, folder}));

  // Clearing empties the list and the file; only later lines appear.
  findNamed<Gtk::Button>(page, "logs-clear-button")->clicked();
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return shownMessages(page).empty();
  }));
  // The file must be emptied and not deleted, as this form of `file_size` throws when there is no
  // file.
  EXPECT_EQ(fs::file_size(paths.coreFile()), 0u);
  // The level is still "warn" from the step above and would hide the INFO line that follows, so
  // the choice is lifted first.
  findNamed<Gtk::ComboBoxText>(page, "logs-level-choice")->set_active_id("");
  write("+0800 2026-12-15 18:30:05 INFO router: after clear\n");
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    // A count of one shows that none of the four earlier lines came back with the new one.
    return shownMessages(page).size() == 1;
  }));
  EXPECT_NE(shownMessages(page)[0].find("after clear"), std::string::npos);
}

// What the real log repository answers when it fails is what the logs page shows in place of the
// list: the failure's title, for a log folder that cannot be made (a file stands in its place)
// and for a watch of the core's log that breaks.
TEST_F(OptionsPagesTest, LogsPageShowsTheRepositorysFailure) {
  struct Case {
    const char* name;
    bool blockFolder;
    bool breakWatch;
  };
  const Case cases[] = {
      {"the log folder cannot be made", true, false},
      {"the watch of the core's log breaks", false, true},
  };
  auto translations = core::localization::buildSync(core::localization::AppLocale::en).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto watcher = std::make_shared<ManualFileWatcher>();
    singbox::SingboxServiceOptions options;
    options.libraryName = "no-such-core.so";
    options.fileWatcher = watcher;
    std::shared_ptr<singbox::SingboxService> bridge = singbox::SingboxService::create(options);
    // The cases share one data folder, so each gets a log folder of its own, "logs-a" or "logs-b".
    // The file that blocks the first is then not in the way of the second.
    const fs::path folder = home_.path() / (std::string("logs-") + (c.blockFolder ? "a" : "b"));
    // Creates a regular file under the folder's name, which keeps a directory from being made
    // there.
    if (c.blockFolder) std::ofstream(folder) << "a file where the folder belongs";
    // Only the service and the paths are replaced. The repository between them and the page is the
    // real one, so the failure shown is the one it produces.
    tk::state::Container container(
        {singbox::singboxServiceProvider.overrideWithValue(bridge),
         log::logPathResolverProvider.overrideWithValue(log::LogPathResolver(folder))});
    log::LogsPageServices services;
    services.container = &container;
    services.logDirectory = folder;
    services.openFile = [](const std::string&) {};
    services.colors = core::theme::AppSkinPalettes::resolve().lightSemanticColors;
    log::LogsOverviewPage page(*translations, services, {});
    show(page);
    if (c.breakWatch) {
      // The watch has to deliver a value before it is broken; otherwise the case would test a
      // failed start and not a watch that fails later.
      ASSERT_TRUE(tk::runUntil([&] {
        settle();
        return container.read(log::logsOverviewNotifierProvider).logs.hasValue();
      }));
      // The text "monitor gone" is not expected on the page, which shows the failure's title
      // instead.
      watcher->changes.addError(std::make_exception_ptr(std::runtime_error("monitor gone")));
    }
    EXPECT_TRUE(tk::runUntil([&] {
      settle();
      auto* error = findNamed<Gtk::Label>(page, "logs-error");
      // The label may not exist yet in the first rounds, so the pointer is tested before its text
      // is read.
      return error && error->get_text() == "Unexpected Error";
    }));
    EXPECT_TRUE(shownMessages(page).empty());
    // The page is a local of this round while the window serves the whole test, so it is taken out
    // before it is destroyed.
    window_->remove();
    settle();
  }
}

TEST_F(OptionsPagesTest, AboutPageShowsTheVersionAndCopiesTheProxyAddress) {
  tk::state::Container container(
      {core::preferences::sharedPreferencesProvider.overrideWithValue(store_.get())});
  // Stored before the page is built, so the page has to pick up the present value and not just
  // later changes. The other port is left unset.
  store_->setInt("mixed-port", 2080);
  core::app_info::AppInfoEntity info;
  info.version = "3.1.4";
  std::vector<std::string> copied, launched, toasts;
  about::AboutPageServices services;
  services.container = &container;
  services.appInfo = info;
  services.termsUrl = "http://127.0.0.1:9/termofuse";
  services.privacyUrl = "http://127.0.0.1:9/termofuser";
  services.supportEmail = "help@127.0.0.1";
  // Records the address instead of opening it, so nothing leaves the test.
  services.launch = [&](const std::string& uri) { launched.push_back(uri); };
  // Calls `done` at once, which puts the toast in the list by the time the click returns.
  services.copy = [&](const std::string& text, std::function<void()> done) {
    copied.push_back(text);
    done();
  };
  services.toast = [&](const std::string& message, core::notification::AlertType) {
    toasts.push_back(message);
  };
  auto translations = core::localization::buildSync(core::localization::AppLocale::en).value();
  about::AboutPage page(*translations, services, {});
  show(page);
  EXPECT_EQ(::app::testing::unnamedControls(page), std::vector<std::string>{})
      << "a screen reader names every control of the header and the address rows";
  ::app::core::testing::writeScreenshot(*window_, "options", "about");

  // Searches within the text, because the label also holds the translated word in front of the
  // number.
  EXPECT_NE(findNamed<Gtk::Label>(page, "about-version")->get_text().find("3.1.4"),
            std::string::npos);
  // No update notifier: no update row.
  EXPECT_EQ(findNamed<Gtk::Widget>(page, "about-update-row"), nullptr);
  findNamed<Gtk::Button>(page, "about-mixed-port-row-copy")->clicked();
  findNamed<Gtk::Button>(page, "about-tproxy-port-row-copy")->clicked();
  // 2080 is the value stored above, while 7896 is what the option gives when nothing is stored.
  EXPECT_EQ(copied,
            (std::vector<std::string>{"socks5://127.0.0.1:2080", "tproxy://127.0.0.1:7896"}));
  EXPECT_EQ(toasts, (std::vector<std::string>{"Added To Clipboard", "Added To Clipboard"}));

  // The terms row opens the terms page.
  ASSERT_NE(findNamed<Gtk::ListBox>(page, "about-rows"), nullptr);
  auto* terms = findNamed<Gtk::Widget>(page, "about-terms-row");
  // The name sits on the row's content; the list box row that can be activated is its parent.
  dynamic_cast<Gtk::ListBoxRow*>(terms->get_parent())->activate();
  // The page runs a row's action from an idle callback, so the launch is recorded only after the
  // main loop has turned.
  settle();
  EXPECT_EQ(launched, (std::vector<std::string>{"http://127.0.0.1:9/termofuse"}));
  findNamed<Gtk::Button>(page, "about-support-email-button")->clicked();
  // The header button calls the launcher directly, so this needs no settling, unlike the row
  // above.
  EXPECT_EQ(launched.back(), "mailto:help@127.0.0.1");
}

// The header's contact button opens the WeChat dialog: the QR code of the account's address,
// 220 px square, and a Close button that ends it. Every control of the page has a name.
TEST_F(OptionsPagesTest, AboutPageShowsTheWechatContactDialog) {
  tk::state::Container container(
      {core::preferences::sharedPreferencesProvider.overrideWithValue(store_.get())});
  about::AboutPageServices services;
  services.container = &container;
  services.supportEmail = "help@127.0.0.1";
  services.wechatOfficialAccount = "http://127.0.0.1:9/wechat";
  auto translations = core::localization::buildSync(core::localization::AppLocale::en).value();
  about::AboutPage page(*translations, services, {});
  // In the window's overlay, as the root view holds its pages.
  Gtk::Overlay root;
  // The dialog looks for the outermost overlay above the widget it is opened from. Without this
  // one it would get a window of its own, and the check of `inWindow` below would fail.
  root.add(page);
  show(root);
  EXPECT_EQ(::app::testing::unnamedControls(page), std::vector<std::string>{});
  auto* open = findNamed<Gtk::Button>(page, "about-wechat-button");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(::app::testing::accessibleName(*open), "WeChat Official Account");
  open->clicked();
  settle();
  // Drawn inside the window, titled in full, with the code at its size.
  auto* dialog = findNamed<core::widgets::WindowDialog>(root, "wechat-contact-dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->inWindow());
  EXPECT_EQ(dialog->title(), "WeChat Official Account");
  EXPECT_EQ(::app::testing::accessibleName(*dialog), "WeChat Official Account");
  auto* title = findNamed<Gtk::Label>(*dialog, "window-dialog-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->get_text(), "WeChat Official Account");
  EXPECT_FALSE(title->get_layout()->is_ellipsized());
  auto* code = findNamed<Gtk::Widget>(*dialog, "wechat-contact-qr");
  ASSERT_NE(code, nullptr);
  // The allocated size is what layout really gave the code, so a card that squeezed or stretched
  // it would be noticed.
  EXPECT_EQ(code->get_allocated_width(), about::kWechatQrSize);
  EXPECT_EQ(code->get_allocated_height(), about::kWechatQrSize);
  ::app::core::testing::writeScreenshot(*window_, "options", "about-wechat");
  // Close ends it; so does Escape.
  struct Case {
    const char* how;
    std::function<void(core::widgets::WindowDialog&)> close;
  };
  // Two ways to end the same dialog: a click on its button, and a key sent to the window, which
  // reaches the dialog only if it holds the keyboard focus.
  const Case cases[] = {
      {"Close",
       [](core::widgets::WindowDialog& d) {
         findNamed<Gtk::Button>(d, "wechat-contact-close")->clicked();
       }},
      {"Escape",
       [this](core::widgets::WindowDialog&) {
         ::app::testing::pressKey(*window_, GDK_KEY_Escape);
       }},
  };
  for (const auto& c : cases) {
    auto* shown = findNamed<core::widgets::WindowDialog>(root, "wechat-contact-dialog");
    // The first case uses the dialog still open from the checks above; the next finds none and
    // opens it again. That also shows that the button works a second time.
    if (shown == nullptr) {
      open->clicked();
      settle();
      shown = findNamed<core::widgets::WindowDialog>(root, "wechat-contact-dialog");
    }
    ASSERT_NE(shown, nullptr) << c.how;
    c.close(*shown);
    // Closing hides the dialog at once but removes it from an idle callback, so it can be found in
    // the tree until the main loop has run.
    settle();
    EXPECT_EQ(findNamed<core::widgets::WindowDialog>(root, "wechat-contact-dialog"), nullptr)
        << c.how;
  }
  // The overlay and the page are locals, so they leave the window before they are destroyed.
  window_->remove();
}

// The update row of a general build runs a manual check and tells its outcome; other builds have
// no update row.
TEST_F(OptionsPagesTest, AboutPageChecksForUpdatesOnTheGeneralChannelOnly) {
  ::base::testing::TestHttpServer server;
  // Paths without a reply of their own get a plain 200, so the test needs to script the manifest
  // alone.
  server.setFallback(::base::testing::TestReply{200});
  core::http_client::DioHttpClient http{5s, "Vexlane/1.4.0 (linux)"};
  app_update::AppUpdateRepositoryImpl repo{
      http, {server.url("/manifest.json"), server.url("/heartbeat"), server.url("/installations")}};
  app_update::AppUpdateNotifier updates{repo, *store_, {"1.4.0", "52"}};
  // Offers the version and build that the notifier above was given as installed, 1.4.0 and 52, so
  // a check finds nothing newer.
  const nlohmann::json current = {
      {"schema", 1},
      {"revision", "rev-52"},
      {"channels",
       {{"linux_appimage",
         {{"version", "1.4.0"},
          {"buildNumber", "52"},
          {"availability", "available"},
          {"mandatory", false},
          {"action", {{"type", "download"}, {"url", "https://dl.example/app"}}}}}}}};
  tk::state::Container container(
      {core::preferences::sharedPreferencesProvider.overrideWithValue(store_.get())});
  auto translations = core::localization::buildSync(core::localization::AppLocale::en).value();
  std::vector<std::string> toasts;
  std::vector<core::notification::AlertType> kinds;
  about::AboutPageServices services;
  services.container = &container;
  services.updates = &updates;
  services.toast = [&](const std::string& message, core::notification::AlertType type) {
    toasts.push_back(message);
    kinds.push_back(type);
  };
  core::app_info::AppInfoEntity info;
  info.version = "1.4.0";
  info.release = core::app_info::Release::googlePlay;
  services.appInfo = info;
  {
    // This page has an update service too, so the release is the one thing that can hide its row.
    // The block ends its life before the next page is built.
    about::AboutPage other(*translations, services, {});
    EXPECT_EQ(findNamed<Gtk::Widget>(other, "about-update-row"), nullptr);
  }

  info.release = core::app_info::Release::general;
  services.appInfo = info;
  about::AboutPage page(*translations, services, {});
  show(page);
  ASSERT_NE(findNamed<Gtk::Widget>(page, "about-update-row"), nullptr);
  // While the check runs, the end of the row is a spinner; it is back to the icon at the outcome.
  ::base::testing::TestReply slow = ::base::testing::TestReply::ok(current.dump());
  // The delay keeps the check under way long enough for the polling below to see the spinner.
  slow.delay = 200ms;
  server.set("/manifest.json", slow);
  // Called directly and not through a click on the row; the row's end still changes, because it
  // follows the notifier's state.
  page.checkForUpdate();
  auto* end = findNamed<Gtk::Stack>(page, "about-update-end");
  ASSERT_NE(end, nullptr);
  std::vector<std::string> ends;
  ASSERT_TRUE(tk::runUntil(
      [&] {
        // Adds a name only when it differs from the last one. However many rounds the wait takes,
        // the list holds the changes alone: "idle", "checking", "idle".
        if (ends.empty() || ends.back() != end->get_visible_child_name()) {
          ends.push_back(end->get_visible_child_name());
        }
        // The toast marks the end of the check, and the row must be back at "idle" by the time it
        // is seen.
        return !toasts.empty();
      },
      10s));
  EXPECT_EQ(ends, (std::vector<std::string>{"idle", "checking", "idle"}));
  EXPECT_EQ(end->get_visible_child_name(), "idle");
  // At rest the row's end is the update icon (a circling arrow around clock hands), which the
  // app ships: the desktop theme's "update available" badge reads as a settings gear.
  auto* idle = dynamic_cast<Gtk::Image*>(end->get_child_by_name("idle"));
  ASSERT_NE(idle, nullptr);
  const Glib::ustring iconName = idle->get_icon_name();
  EXPECT_EQ(iconName, "app-update-symbolic");
  core::theme::addAppIcons(std::filesystem::path(::base::testing::binaryDir()) / "data");
  // Looks the name up in the icon theme once the app's icons are added, since an image accepts a
  // name that no theme has.
  EXPECT_TRUE(Gtk::IconTheme::get_default()->lookup_icon(iconName, 16, Gtk::IconLookupFlags(0)));
  settle();
  ::app::core::testing::writeScreenshot(*window_, "options", "about-update-row");
  EXPECT_EQ(toasts[0], "Already Using The Latest Version");
  EXPECT_EQ(kinds[0], core::notification::AlertType::success);

  // Valid JSON, but `schema` is a string where the manifest above has a number, so the check has
  // to end in an error.
  server.set("/manifest.json", ::base::testing::TestReply::ok("{\"schema\": \"one\"}"));
  page.checkForUpdate();
  // The first toast is still in the list, so the second check is over when there are two.
  ASSERT_TRUE(tk::runUntil([&] { return toasts.size() == 2; }, 10s));
  EXPECT_EQ(kinds[1], core::notification::AlertType::error);
  EXPECT_EQ(toasts[1], "Unexpected Error") << "the title of the check's failure";
  EXPECT_EQ(updates.state().kind, app_update::AppUpdateState::Kind::error);

  // A check that ends after the page went away shows nothing.
  server.set("/manifest.json", slow);
  {
    about::AboutPage leaving(*translations, services, {});
    // The page is destroyed at the end of this block while the delayed answer is still on its way.
    leaving.checkForUpdate();
  }
  // The notifier outlives the page, so its own state tells when the abandoned check has ended.
  ASSERT_TRUE(tk::runUntil(
      [&] { return updates.state().kind != app_update::AppUpdateState::Kind::checking; }, 10s));
  // Runs what is still queued, so that a toast sent by mistake would be in the list before it is
  // counted.
  tk::drainMainLoop();
  // The two are those of the earlier checks; `page` is still alive but did not ask for this one.
  EXPECT_EQ(toasts.size(), 2u);
}

}  // namespace
}  // namespace app::features
