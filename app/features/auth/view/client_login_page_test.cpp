// The sign-in screen drawn on the test display (Xvfb) against the fake service: the form, a
// refused and a successful sign-in, and the session notice; screenshots go to the build folder.
#include "app/features/auth/view/client_login_page.h"

#include <gtest/gtest.h>

#include "app/features/auth/testing/page_display.h"
#include "app/features/auth/testing/session_fixture.h"
#include "app/testing/accessibility.h"

namespace app::features::auth {
namespace {

using testing::awaitFuture;
using testing::kTestProfileName;

class ClientLoginPageTest : public ::testing::Test, public testing::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.open()) << "these tests need a display (run under Xvfb)";
  }
  void show(Gtk::Widget& w) { display.show(w); }
  void pump() { display.pump(); }
  void screenshot(const std::string& name) { display.screenshot(name); }
  testing::PageDisplay display;
};

TEST_F(ClientLoginPageTest, SignsInThroughTheFormAndShowsTheNoticeAfterTheSessionEnds) {
  auto& n = makeNotifier();
  n.updateRememberMe("ann@example.test", "", true);
  int home = 0;
  std::vector<std::string> notices;
  ClientLoginPage page(n, t, kTestProfileName,
                       {.goHome = [&] { ++home; },
                        .goBack = [] {},
                        .notify = [&](const std::string& m) { notices.push_back(m); }});
  show(page);
  EXPECT_EQ(page.emailField().get_text(), "ann@example.test");
  // The fields keep their names once typed into (a placeholder goes with the first letter).
  EXPECT_EQ(::app::testing::accessibleName(page.emailField()), t.client().emailLabel());
  // Their names stay shown above them while they are focused (a placeholder goes then).
  page.emailField().grab_focus();
  pump();
  for (auto* title : {&page.emailTitle(), &page.passwordTitle()}) EXPECT_TRUE(title->is_visible());
  EXPECT_EQ(page.emailTitle().get_text(), t.client().emailLabel());
  EXPECT_EQ(page.passwordTitle().get_text(), t.client().passwordLabel());
  EXPECT_EQ(page.emailTitle().get_mnemonic_widget(), &page.emailField());
  EXPECT_EQ(::app::testing::unnamedControls(page), std::vector<std::string>{});
  EXPECT_TRUE(page.rememberBox().get_active());
  screenshot("login-form");

  // An empty password sends nothing.
  page.submit();
  EXPECT_EQ(notices, std::vector<std::string>{"Email and password are required"});
  EXPECT_EQ(requestCount("login"), 0u);

  page.passwordField().set_text("wrong");
  page.submit();
  EXPECT_TRUE(n.state().isProcessing);
  ASSERT_TRUE(tk::runUntil([&] { return !n.state().isProcessing; }));
  pump();
  EXPECT_TRUE(page.errorLabel().get_visible());
  EXPECT_EQ(page.errorLabel().get_text(), "Email or password is incorrect");
  EXPECT_EQ(page.passwordField().get_text(), "wrong");
  screenshot("login-refused");

  page.passwordField().set_text("pw-ann");
  page.submit();
  ASSERT_TRUE(tk::runUntil([&] { return n.state().signedIn() && home == 1; }));
  pump();
  EXPECT_TRUE(page.showsSignedInView());
  screenshot("login-signed-in");

  // The server ends the session: the home page's notice tells why and offers the sign-in.
  int opened = 0;
  ClientSessionNotice notice(n, t, [&] { ++opened; });
  fake.expireSessions("client.sessionKickout");
  awaitFuture(n.ensureSessionActive());
  show(notice);
  EXPECT_TRUE(notice.get_visible());
  EXPECT_EQ(notice.message().get_text(), "Session has been invalidated, please login again");
  screenshot("session-notice");
}

}  // namespace
}  // namespace app::features::auth
