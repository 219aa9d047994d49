// The new-version dialog and the prompt on the test display (Xvfb): an optional update with all
// three buttons and a required one that only offers "Update Now" and cannot be dismissed; only
// web addresses are opened; one dialog at a time; and the root view's automatic check 10 s after
// it was built, against a loopback manifest on a virtual clock. Screenshots go to the build's
// artifacts/update folder.
#include "app/features/app_update/view/new_version_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "base/testing/test_http_server.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/app_update/view/app_update_prompt.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/testing/display.h"

namespace app::features::app_update {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using Kind = AppUpdateState::Kind;

constexpr char kDialogManifestPath[] = "/software/manifest/v1.json";

Json manifestAt(const std::string& version, const std::string& build, bool mandatory,
                const std::string& url = "https://dl.example/app") {
  Json channel = {{"version", version},
                  {"buildNumber", build},
                  {"availability", "available"},
                  {"mandatory", mandatory},
                  {"action", {{"type", "download"}, {"url", url}}}};
  return Json{
      {"schema", 1}, {"revision", "rev-" + build}, {"channels", {{"linux_appimage", channel}}}};
}

std::shared_ptr<const OfficialUpdateChannel> entry(const std::string& url) {
  auto e = std::make_shared<OfficialUpdateChannel>();
  e->version = "1.5.0";
  e->buildNumber = "60";
  e->availability = UpdateAvailability::available;
  e->action = UpdateAction{"download", url, std::nullopt};
  return e;
}

void pump() {
  for (int i = 0; i < 4; ++i) {
    tk::drainMainLoop();
    while (gtk_events_pending()) gtk_main_iteration_do(false);
  }
}

std::vector<std::string> buttonLabels(NewVersionDialog& d) {
  std::vector<std::string> out;
  for (auto* w : d.get_action_area()->get_children()) {
    if (auto* b = dynamic_cast<Gtk::Button*>(w); b && b->get_visible())
      out.push_back(b->get_label());
  }
  return out;
}

class NewVersionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    t = core::localization::buildSync(core::localization::AppLocale::en).value();
  }
  void TearDown() override {
    // A required dialog only closes through its buttons: end it through a decision.
    if (auto* d = NewVersionDialog::current()) {
      if (d->laterButton()) {
        d->laterButton()->clicked();
      } else {
        delete d;
      }
    }
    pump();
  }
  NewVersionDialog::Actions actions() {
    return {[this](std::shared_ptr<const OfficialUpdateChannel> e) {
              decisions.push_back("ignore " + e->identity());
              return tk::makeReadyFuture();
            },
            [this](std::shared_ptr<const OfficialUpdateChannel> e) {
              decisions.push_back("later " + e->identity());
              return tk::makeReadyFuture();
            },
            [this](const std::string& url) {
              opened.push_back(url);
              return true;
            }};
  }

  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  std::unique_ptr<core::localization::Translations> t;
  std::vector<std::string> decisions;
  std::vector<std::string> opened;
};

TEST_F(NewVersionDialogTest, AnOptionalUpdateOffersIgnoreLaterAndUpdateNow) {
  auto closed = NewVersionDialog::show(
      nullptr, *t, {"1.4.0", entry("https://dl.example/app"), true, true}, actions());
  pump();
  NewVersionDialog* d = NewVersionDialog::current();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->get_title(), "Update Available");
  EXPECT_EQ(d->messageLabel().get_text(),
            "A new version of Vexlane is available. Would you like to update now?");
  EXPECT_EQ(d->versionsLabel().get_text(), "Current Version: 1.4.0\nNew Version: 1.5.0+60");
  EXPECT_EQ(buttonLabels(*d), (std::vector<std::string>{"Ignore", "Later", "Update Now"}));
  ::app::core::testing::writeScreenshot(*d, "update", "new_version_dialog_optional");

  d->updateButton()->clicked();
  pump();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://dl.example/app"}));
  EXPECT_EQ(NewVersionDialog::current(), d);  // stays open

  // A second offer while it is open opens nothing.
  NewVersionDialog::show(nullptr, *t, {"1.4.0", entry("https://dl.example/app"), true, true},
                         actions());
  EXPECT_EQ(NewVersionDialog::current(), d);
  bool warned = false;
  for (auto& r : logs->records)
    warned |= r.text().find("new version dialog is already open") != std::string::npos;
  EXPECT_TRUE(warned);

  d->ignoreButton()->clicked();
  pump();
  EXPECT_EQ(decisions, (std::vector<std::string>{"ignore 1.5.0+60"}));
  EXPECT_TRUE(closed.isReady());
  EXPECT_EQ(NewVersionDialog::current(), nullptr);

  // Dismissing it from outside changes nothing.
  auto dismissed = NewVersionDialog::show(
      nullptr, *t, {"1.4.0", entry("https://dl.example/app"), true, true}, actions());
  pump();
  gtk_window_close(GTK_WINDOW(NewVersionDialog::current()->gobj()));
  pump();
  EXPECT_TRUE(dismissed.isReady());
  EXPECT_EQ(decisions.size(), 1u);
}

TEST_F(NewVersionDialogTest, ARequiredUpdateCanOnlyBeInstalled) {
  auto closed = NewVersionDialog::show(
      nullptr, *t, {"1.4.0", entry("https://dl.example/app"), false, false}, actions());
  pump();
  NewVersionDialog* d = NewVersionDialog::current();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(buttonLabels(*d), (std::vector<std::string>{"Update Now"}));
  EXPECT_EQ(d->ignoreButton(), nullptr);
  EXPECT_EQ(d->laterButton(), nullptr);
  EXPECT_FALSE(d->get_deletable());
  ::app::core::testing::writeScreenshot(*d, "update", "new_version_dialog_required");
  gtk_window_close(GTK_WINDOW(d->gobj()));
  pump();
  d->response(Gtk::RESPONSE_DELETE_EVENT);
  pump();
  EXPECT_EQ(NewVersionDialog::current(), d);
  EXPECT_FALSE(closed.isReady());
  d->updateButton()->clicked();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(NewVersionDialog::current(), d);
}

TEST(UpdateAddressTest, OnlyWebAddressesAreOpened) {
  for (const char* url :
       {"https://dl.example/app", "http://127.0.0.1:8080/x.AppImage", "HTTPS://dl.example/a"}) {
    EXPECT_TRUE(isWebAddress(url)) << url;
  }
  for (const char* url : {"file:///home/user/.bashrc", "javascript:alert(1)", "ftp://dl.example/a",
                          "smb://host/share", "https:relative", "dl.example/app", ""}) {
    EXPECT_FALSE(isWebAddress(url)) << url;
  }
}

TEST_F(NewVersionDialogTest, AnUpdateAddressThatIsNoWebAddressIsNotOpened) {
  NewVersionDialog::show(nullptr, *t, {"1.4.0", entry("file:///etc/passwd"), true, true},
                         actions());
  pump();
  ASSERT_NE(NewVersionDialog::current(), nullptr);
  NewVersionDialog::current()->updateButton()->clicked();
  EXPECT_TRUE(opened.empty());
}

// The prompt over the real notifier and repository, against a loopback manifest.
TEST_F(NewVersionDialogTest, TheRootViewChecksAfterTenSecondsAndPromptsByKind) {
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  auto store = core::preferences::loadSharedPreferences(home.path(), secrets);
  TestHttpServer server;
  server.setFallback(TestReply{200});
  server.set(kDialogManifestPath, TestReply::ok(manifestAt("1.5.0", "60", false).dump()));
  core::http_client::DioHttpClient http{5s, "Vexlane/1.4.0 (linux)"};
  AppUpdateRepositoryImpl repo{
      http,
      {server.url(kDialogManifestPath), server.url("/api/client/installations/heartbeat"),
       server.url("/api/client/installations")}};
  tk::VirtualClock clock;
  AppUpdateNotifier notifier{repo, *store, {"1.4.0", "52"}, clock};
  AppUpdatePrompt prompt(notifier,
                         {"1.4.0 dev", [] { return nullptr; },
                          [this]() -> const core::localization::Translations& { return *t; },
                          [this](const std::string& url) {
                            opened.push_back(url);
                            return true;
                          }},
                         clock);
  prompt.rootViewBuilt();
  prompt.rootViewBuilt();  // once only
  clock.advance(9s);
  pump();
  EXPECT_TRUE(server.requests(kDialogManifestPath).empty());
  clock.advance(1s);
  ASSERT_TRUE(tk::runUntil([&] { return NewVersionDialog::current() != nullptr; }, 10s));
  EXPECT_EQ(server.requests(kDialogManifestPath).size(), 1u);
  NewVersionDialog* d = NewVersionDialog::current();
  EXPECT_EQ(d->versionsLabel().get_text(), "Current Version: 1.4.0 dev\nNew Version: 1.5.0+60");
  EXPECT_TRUE(d->dismissible());
  d->laterButton()->clicked();
  ASSERT_TRUE(tk::runUntil([&] { return NewVersionDialog::current() == nullptr; }, 10s));
  EXPECT_EQ(notifier.state().kind, Kind::deferred);
  EXPECT_TRUE(store->getString("deferred_until"));

  // A deferral does not hold back a mandatory release; its dialog cannot be dismissed.
  server.set(kDialogManifestPath, TestReply::ok(manifestAt("1.6.0", "70", true).dump()));
  notifier.check(true);
  ASSERT_TRUE(tk::runUntil([&] { return NewVersionDialog::current() != nullptr; }, 10s));
  d = NewVersionDialog::current();
  EXPECT_EQ(notifier.state().kind, Kind::required);
  EXPECT_FALSE(d->dismissible());
  EXPECT_EQ(d->laterButton(), nullptr);
  d->updateButton()->clicked();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://dl.example/app"}));
  tk::runUntil([&] { return server.requests().size() >= 6; }, 5s);
}

}  // namespace
}  // namespace app::features::app_update
