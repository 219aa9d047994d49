// The account screen on the test display against the fake service: the signed-in header with
// its breakpoint, the carousel on the virtual clock, the orders table asking for more near its
// end, the links, and leaving when the session ends; screenshots go to the build folder.
#include "app/features/auth/view/client_account_page.h"

#include <gtest/gtest.h>

#include "app/features/auth/testing/page_display.h"
#include "app/features/auth/testing/session_fixture.h"

namespace app::features::auth {
namespace {

using testing::awaitFuture;

TEST(AccountPageLayout, SizesAndLinks) {
  EXPECT_FALSE(accountHeaderSideBySide(639));
  EXPECT_TRUE(accountHeaderSideBySide(640));
  EXPECT_EQ(advertisementSectionHeight(100), 120);  // never below 120
  EXPECT_EQ(advertisementSectionHeight(960), 340);  // 960 / (16/9) * 2/3 - 20
  EXPECT_EQ(ordersSectionHeight(400), 360);
  EXPECT_EQ(ordersSectionHeight(1000), 450);
  EXPECT_EQ(nextCarouselPage(0, 3), 1);
  EXPECT_EQ(nextCarouselPage(2, 3), 0);
  EXPECT_EQ(nextCarouselPage(0, 1), 0);
  EXPECT_EQ(announcementLink("https://web.example"), "https://web.example/user/announcement");
  EXPECT_EQ(announcementLink(""), std::nullopt);
  EXPECT_EQ(announcementLink("javascript:alert(1)//"), std::nullopt);
}

class ClientAccountPageTest : public ::testing::Test, public testing::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.open()) << "these tests need a display (run under Xvfb)";
  }
  ClientAccountPage::Actions actions() {
    return {.close = [this] { ++closed; },
            .openLogin = [this] { ++logins; },
            .launch =
                [this](const std::string& url) {
                  launched.push_back(url);
                  return true;
                },
            .showInviteQr = [this](const std::string& url) { invites.push_back(url); },
            .webHost = "https://web.example"};
  }
  testing::PageDisplay display;
  int closed = 0, logins = 0;
  std::vector<std::string> launched, invites;
};

TEST_F(ClientAccountPageTest, ShowsTheAccountItsAdsAndOrdersAndLeavesOnLogout) {
  std::vector<testing::FakeOrder> orders;
  for (int i = 1; i <= 45; ++i) {
    orders.push_back({i, "Plan " + std::to_string(i), "12.5", "paid", 1700000000 + i});
  }
  fake.setOrders(orders);
  fake.setAdvertisements({{"1", "First", "", "a.png", "not a picture", 100},
                          {"2", "Second", "", "b.png", "not a picture", 100},
                          {"3", "Third", "", "c.png", "not a picture", 100}});
  auto& s = makeSession();
  awaitFuture(s.auth().login("ann@example.test", "pw-ann"));
  ASSERT_TRUE(s.auth().state().signedIn());

  ClientAccountPage page(s.auth(), s.account(), t, actions(), clock);
  display.show(page, 820, 1000);
  ASSERT_TRUE(
      tk::runUntil([&] { return page.orderRowCount() == 20 && page.adsState() == "carousel"; }));
  display.pump();
  EXPECT_TRUE(page.showsSignedIn());
  EXPECT_NE(page.email().get_text().find("ann@example.test"), std::string::npos);
  EXPECT_TRUE(page.headerSideBySide());
  EXPECT_TRUE(page.inviteButton().get_sensitive());
  page.inviteButton().clicked();
  EXPECT_EQ(invites, std::vector<std::string>{"https://invite.example/r/42"});
  display.screenshot("account");

  // Three advertisements: the next one every 5 s, the first after the last.
  EXPECT_EQ(page.carouselPage(), 0);
  for (int expected : {1, 2, 0}) {
    clock.advance(kCarouselInterval);
    EXPECT_EQ(page.carouselPage(), expected);
  }

  // Scrolled to the end of the list, the next 20 come and are appended.
  auto adjustment = page.ordersList().get_vadjustment();
  ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size());
  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  ASSERT_TRUE(tk::runUntil([&] { return page.orderRowCount() == 40; }));
  ASSERT_NE(page.loadMoreButton(), nullptr);
  page.loadMoreButton()->clicked();
  ASSERT_TRUE(tk::runUntil([&] { return page.orderRowCount() == 45; }));
  EXPECT_EQ(page.loadMoreButton(), nullptr);  // no more orders: no "Load more" row

  // Narrower than the breakpoint, the actions go under the information.
  display.show(page, 560, 1000);
  ASSERT_TRUE(display.pumpUntil([&] { return !page.headerSideBySide(); }));
  display.screenshot("account-narrow");

  page.logoutButton().clicked();
  ASSERT_TRUE(tk::runUntil([&] { return closed == 1; }));
  EXPECT_FALSE(s.auth().state().signedIn());
}

TEST_F(ClientAccountPageTest, SignedOutAsksForTheLoginAndFailedSectionsOfferARetry) {
  auto& s = makeSession();
  ClientAccountPage page(s.auth(), s.account(), t, actions(), clock);
  display.show(page);
  EXPECT_FALSE(page.showsSignedIn());
  display.screenshot("account-signed-out");

  // Signed in while shown, with the orders refused by the server for another reason than the
  // session: the table offers a retry, the account stays signed in.
  fake.setAdvertisements({});
  fake.replyOnce("orders", {testing::TestReply{500, {}, "{}"}});
  awaitFuture(s.auth().login("ann@example.test", "pw-ann"));
  ASSERT_TRUE(tk::runUntil(
      [&] { return !page.orders().state().isLoadingInitial && page.adsState() == "empty"; }));
  EXPECT_TRUE(page.showsSignedIn());
  EXPECT_TRUE(page.orders().state().error);
  EXPECT_TRUE(s.auth().state().signedIn());
}

}  // namespace
}  // namespace app::features::auth
