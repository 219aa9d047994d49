/*
 * Feeds tables of session and orders states to accountHeaderView and ordersView and compares the
 * plain values they return, then checks the cell texts of one order for several ids. No widget is
 * built and no request is sent. Expected labels, dates and prices come from Translations and the
 * format functions, so the tests pin which text is chosen and not its wording. Each table row
 * carries a `what` text that names the failing case.
 */
#include "app/features/auth/model/client_account_model.h"

#include <gtest/gtest.h>

namespace app::features::auth {
namespace {

using namespace std::chrono;

TEST(ClientAccountModel, TheHeaderFollowsTheSession) {
  const core::localization::Translations t;
  const Time registeredAt = sys_days(2024y / 3 / 1) + 10h;
  const ClientUser full{"u1", "a@b.example", registeredAt, std::nullopt, "https://h.example/i"};
  // The invite link is an empty string here, not a missing one. The last case expects no invite
  // from it, so the view has to treat the two alike.
  const ClientUser bare{"u2", "c@d.example", std::nullopt, std::nullopt, ""};
  struct Case {
    const char* what;
    ClientAuthState state;
    const char* signedOutText;  // nullptr: the sign-in prompt
    const char* email;
    bool registered;
    std::optional<std::string> invite;
  };
  ClientAuthState failed;
  failed.errorMessage = "Session ended";
  ClientAuthState emptyError;
  // An error that is present but empty has to give the sign-in prompt, as if there were none.
  emptyError.errorMessage = "";
  ClientAuthState signedIn;
  signedIn.user = full;
  ClientAuthState signedInBare;
  signedInBare.user = bare;
  signedInBare.isProcessing = true;
  const Case cases[] = {
      {"signed out", {}, nullptr, "", false, std::nullopt},
      {"the session's error", failed, "Session ended", "", false, std::nullopt},
      {"an empty error is no error", emptyError, nullptr, "", false, std::nullopt},
      {"signed in with everything", signedIn, nullptr, "a@b.example", true, "https://h.example/i"},
      {"an empty invite link is none", signedInBare, nullptr, "c@d.example", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const AccountHeaderView view = accountHeaderView(c.state, t);
    EXPECT_EQ(view.signedOutText,
              c.signedOutText ? std::string(c.signedOutText) : t.client().loginRequired())
        << c.what;
    EXPECT_EQ(view.email, c.email) << c.what;
    EXPECT_EQ(view.registered.has_value(), c.registered) << c.what;
    EXPECT_EQ(view.inviteUrl, c.invite) << c.what;
    EXPECT_EQ(view.busy, c.state.isProcessing) << c.what;
    // The sentence is split so that the e-mail can stand apart. Joined again, the three pieces
    // must equal the whole translated sentence, with nothing lost or doubled at the seams.
    if (c.state.user) {
      EXPECT_EQ(view.emailBefore + view.email + view.emailAfter, t.client().loggedInAs(c.email))
          << c.what;
    }
    if (c.registered) {
      EXPECT_EQ(*view.registered,
                t.client().registeredAtLabel() + ": " + formatDateTime(registeredAt));
    }
  }
}

TEST(ClientAccountModel, TheOrdersTableShowsOneFaceAndEndsItsList) {
  ClientOrder order;
  order.id = 7;
  struct Case {
    const char* what;
    ClientOrdersState state;
    OrdersFace face;
    OrdersEnd end;
  };
  const ClientAccountFailure failure = ClientAccountUnexpected{"boom"};
  // In the state initializers the list comes first and the failure last. Of the three flags
  // between them, the first is set for the first load, the second while more is loading, and the
  // third is false where nothing further can be asked for.
  const Case cases[] = {
      {"first load", {{}, true, false, true, {}}, OrdersFace::loading, OrdersEnd::nothing},
      {"failed with nothing listed",
       {{}, false, false, true, failure},
       OrdersFace::failed,
       OrdersEnd::nothing},
      {"a failure below listed orders keeps the list",
       {{order}, false, false, true, failure},
       OrdersFace::list,
       OrdersEnd::loadMore},
      {"none", {{}, false, false, false, {}}, OrdersFace::empty, OrdersEnd::nothing},
      {"more loading", {{order}, false, true, true, {}}, OrdersFace::list, OrdersEnd::spinner},
      {"more to ask for", {{order}, false, false, true, {}}, OrdersFace::list, OrdersEnd::loadMore},
      {"all listed", {{order}, false, false, false, {}}, OrdersFace::list, OrdersEnd::nothing},
  };
  for (const auto& c : cases) {
    const OrdersView view = ordersView(c.state);
    EXPECT_EQ(view.face, c.face) << c.what;
    EXPECT_EQ(view.end, c.end) << c.what;
  }
}

TEST(ClientAccountModel, AnOrdersRowTexts) {
  const core::localization::Translations t;
  ClientOrder order;
  order.name = "Monthly";
  order.price = 12.5;
  order.status = "paid";
  struct Case {
    std::int64_t id;
    const char* shown;
  };
  // Ids of 0 and below show a dash; 1 is the smallest id shown with its number.
  for (const Case& c : {Case{0, "-"}, Case{-1, "-"}, Case{1, "#1"}, Case{1042, "#1042"}}) {
    order.id = c.id;
    const std::array<std::string, 6> cells = orderCells(order, t);
    EXPECT_EQ(cells[0], c.shown) << c.id;
    EXPECT_EQ(cells[1], "Monthly");
    EXPECT_EQ(cells[2], formatPrice(12.5));
    EXPECT_EQ(cells[3], mapOrderStatus("paid", t));
    EXPECT_EQ(cells[4], formatDateTime(std::nullopt));
  }
}

}  // namespace
}  // namespace app::features::auth
