/*
 * Checks which form input may be sent and what loginView gives for five session states, from the
 * empty form to a signed-in user without a registration date. The functions are called directly,
 * with no notifier or network.
 */
#include "app/features/auth/model/client_login_model.h"

#include <gtest/gtest.h>

namespace app::features::auth {
namespace {

using namespace std::chrono;

TEST(LoginForm, SubmitRule) {
  // Spaces alone are no e-mail, because trimming leaves an empty string.
  EXPECT_EQ(validateLoginForm("  ", "pw"), std::nullopt);
  EXPECT_EQ(validateLoginForm("a@b.c", ""), std::nullopt);
  auto f = validateLoginForm(" a@b.c ", "  ");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->email, "a@b.c");
  EXPECT_EQ(f->password, "  ");  // a password of spaces is sent as typed
}

TEST(LoginForm, TheScreenFollowsTheSession) {
  const core::localization::Translations t;
  const Time registeredAt = sys_days(2024y / 3 / 1) + 12h;
  ClientAuthState refused;
  refused.errorMessage = "Wrong password";
  ClientAuthState signingIn;
  signingIn.isProcessing = true;
  // An empty error beside a running sign-in: the view must report busy and no error.
  signingIn.errorMessage = "";
  ClientAuthState signedIn;
  signedIn.user = ClientUser{"u1", "ann@example.test", registeredAt, std::nullopt, std::nullopt};
  ClientAuthState signedInNoDate;
  signedInNoDate.user = ClientUser{"u2", "bob@example.test", std::nullopt, std::nullopt, {}};
  struct Case {
    const char* what;
    // A reference, not a copy. The `{}` of the first case creates a temporary, which lives as long
    // as the array because it is bound during brace initialization of an aggregate.
    const ClientAuthState& state;
    std::optional<std::string> error;
    bool busy;
    bool signedIn;
    const char* email;
    bool registered;
  };
  const Case cases[] = {
      {"the form", {}, std::nullopt, false, false, "", false},
      {"a refused sign-in", refused, "Wrong password", false, false, "", false},
      {"signing in; an empty error is none", signingIn, std::nullopt, true, false, "", false},
      {"signed in", signedIn, std::nullopt, false, true, "ann@example.test", true},
      {"signed in, no date", signedInNoDate, std::nullopt, false, true, "bob@example.test", false},
  };
  for (const auto& c : cases) {
    const LoginView view = loginView(c.state, t, "vexlane.example");
    EXPECT_EQ(view.error, c.error) << c.what;
    EXPECT_EQ(view.busy, c.busy) << c.what;
    EXPECT_EQ(view.signedIn, c.signedIn) << c.what;
    EXPECT_EQ(view.signedInAs, t.client().loggedInAs(c.email)) << c.what;
    EXPECT_EQ(view.subscription, t.client().subscriptionName("vexlane.example")) << c.what;
    // ASSERT, not EXPECT: a mismatch ends the test here, before the optional is dereferenced
    // below.
    ASSERT_EQ(view.registered.has_value(), c.registered) << c.what;
    if (c.registered) {
      EXPECT_EQ(*view.registered,
                t.client().registeredAtLabel() + ": " + formatRegisteredAt(registeredAt));
    }
  }
}

}  // namespace
}  // namespace app::features::auth
