// The profile sheets that follow the account, on the test display (Xvfb), over the real account
// session and the fake service: the add-profile sheet signed out and signed in, and the profiles
// sheet with two profiles (its share and export read back from the clipboard, its logout the
// account's). Each writes a screenshot into the build's artifacts/profiles folder.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/testing/gtk_test.h"
#include "app/features/auth/testing/session_fixture.h"
#include "app/features/profile/view/add_profile_modal.h"
#include "app/features/profile/view/profiles_overview_modal.h"
#include "app/features/profile/testing/profile_pages_fixture.h"

namespace app::startup {
namespace {

using ::app::core::testing::findNamed;
using features::profile::PageNavigation;
using features::profile::ProfileEntity;
using features::profile::ProfileEntry;
using features::profile::toEntity;
using features::profile::testing::clipboardText;
const std::string& kConfig = features::profile::testing::kPagesConfig;

// The account session comes first, so it outlives the pages' container.
struct AccountSessionHolder {
  // The account session over the fake service (its own profile store).
  features::auth::testing::SessionFixture session;
};

class ProfileAccountPagesTest : public AccountSessionHolder,
                                public features::profile::testing::ProfilePagesFixture {};

TEST_F(ProfileAccountPagesTest, AddProfileSheetFollowsTheAccount) {
  features::auth::ClientAuthNotifier& account = session.makeNotifier();
  services.account = &account;
  auto sheet = std::make_unique<features::profile::add::AddProfileModal>(
      t, std::string("https://x.example/s"), services, PageNavigation{});
  show(*sheet);
  EXPECT_FALSE(sheet->warpButton()) << "signed out shows only the sign-in prompt";
  EXPECT_TRUE(findNamed<Gtk::Button>(*sheet, "add-profile-login"));
  shot("add-signed-out");

  // Signing in while the sheet is up swaps its face.
  features::auth::testing::awaitFuture(account.login("ann@example.test", "pw-ann"));
  settle();
  ASSERT_TRUE(sheet->warpButton());
  EXPECT_FALSE(findNamed<Gtk::Button>(*sheet, "add-profile-login"));
  EXPECT_TRUE(findNamed<Gtk::Label>(*sheet, "add-profile-ignored-link"));
  EXPECT_TRUE(database.profileEntries().all().empty()) << "the link is not added";
  shot("add-signed-in");

  features::auth::testing::awaitFuture(account.logout(true));
  settle();
  EXPECT_FALSE(sheet->warpButton());
  EXPECT_TRUE(findNamed<Gtk::Button>(*sheet, "add-profile-login"));
  window_->remove();
}

TEST_F(ProfileAccountPagesTest, OverviewWithTwoProfilesSharesAndExports) {
  ProfileEntry a = addServed("/a?token=t", "Alpha", true);
  dao.edit(a.id, [] {
    core::database::ProfileEntriesCompanion c;
    c.url = std::optional<std::string>("https://user:pw@sub.example:8443/a?token=t");
    return c;
  }());
  addServed("/b", "Beta & <Gamma>");
  features::auth::ClientAuthNotifier& account = session.makeNotifier();
  features::auth::testing::awaitFuture(account.login("ann@example.test", "pw-ann"));
  services.account = &account;
  features::profile::overview::ProfilesOverviewModal sheet(t, services, PageNavigation{});
  sheet.set_size_request(600, 500);
  show(sheet);
  EXPECT_TRUE(findNamed<Gtk::Button>(sheet, "profiles-logout"));
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return sheet.cards().get_children().size() == 2;
  }));
  shot("overview");

  const ProfileEntity alpha = toEntity(*dao.getById(a.id));
  auto menu = sheet.menuOf(alpha);
  Gtk::MenuItem* shareLink = nullptr;
  Gtk::MenuItem* exportConfig = nullptr;
  for (auto* item : menu->get_children()) {
    auto* mi = dynamic_cast<Gtk::MenuItem*>(item);
    if (!mi || !mi->get_submenu()) continue;
    for (auto* sub : mi->get_submenu()->get_children()) {
      auto* entry = dynamic_cast<Gtk::MenuItem*>(sub);
      const std::string label = entry->get_label();
      if (label == t.profile().share().exportSubLinkToClipboard()) shareLink = entry;
      if (label == t.profile().share().exportConfigToClipboard()) exportConfig = entry;
    }
  }
  ASSERT_TRUE(shareLink && exportConfig);
  shareLink->activate();
  settle();
  EXPECT_EQ(clipboardText(), "https://sub.example:8443/a?token=t#Alpha")
      << "a non-default port stays, the user information goes";
  // Logout is the account's: the button turns into Login.
  findNamed<Gtk::Button>(sheet, "profiles-logout")->clicked();
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return findNamed<Gtk::Button>(sheet, "profiles-login") != nullptr;
  }));
  EXPECT_FALSE(account.state().signedIn());
  exportConfig->activate();
  settle();
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return clipboardText() == kConfig;
  }));
  window_->remove();
}

}  // namespace
}  // namespace app::startup
