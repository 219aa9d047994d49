// The store screen and the purchase dialog on the test display against the fake service: the
// catalog's cards and payment chips, a purchase paid at once and one paid on the payment page
// (polled on the virtual clock), the dialog closing 3 s after a success, an HTTP failure ending
// in "failed", the sign-in offered without a session, and at each width the cards' widths and
// their feature lines on one line; screenshots go to the build folder.
#include "app/features/product/view/product_store_page.h"

#include <gtest/gtest.h>
#include <gtkmm/image.h>

#include "app/features/auth/testing/page_display.h"
#include "app/features/auth/testing/session_fixture.h"

namespace app::features::product {
namespace {

using auth::testing::awaitFuture;
using auth::testing::FakeClientApi;

class ProductStorePageTest : public ::testing::Test, public auth::testing::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.open()) << "these tests need a display (run under Xvfb)";
  }
  ProductStorePage::Actions actions() {
    return {.openLogin = [this] { ++logins; },
            .launch =
                [this](const std::string& url) {
                  launched.push_back(url);
                  return true;
                },
            .webHost = "https://web.example"};
  }
  // The store's data over the session, as the start-up builds it beside the session.
  ProductRepository& storeOver(auth::AccountSession& s) {
    products = makeSessionProductRepository(s.access());
    return *products;
  }
  std::string dialogMessage(ProductStorePage& page) {
    return page.dialog() ? std::string(page.dialog()->message().get_text()) : "";
  }
  std::size_t resultQueries() const {
    return fake.server().requests(FakeClientApi::path("product/purchaseResult")).size();
  }
  auth::testing::PageDisplay display;
  std::unique_ptr<ProductRepository> products;
  int logins = 0;
  std::vector<std::string> launched;
};

TEST_F(ProductStorePageTest, ShowsTheCatalogAndCompletesPurchases) {
  auto& s = makeSession();
  awaitFuture(s.auth().login("ann@example.test", "pw-ann"));
  ProductStorePage page(s.auth(), storeOver(s), t, actions(), clock);
  display.show(page, 700, 640);
  ASSERT_TRUE(tk::runUntil([&] { return page.bodyState() == "content"; }));
  display.pump();
  EXPECT_EQ(page.cardCount(), 2);  // the retired plan is not on sale
  EXPECT_EQ(page.selectedPayment(), FakeClientApi::kFreeType);
  EXPECT_EQ(page.columns(), 4);
  display.screenshot("store");
  // A refresh keeps the catalog on screen while it runs.
  page.refresh();
  EXPECT_TRUE(page.refreshing());
  EXPECT_FALSE(page.refreshButton()->get_sensitive());
  EXPECT_EQ(page.bodyState(), "content");
  ASSERT_TRUE(tk::runUntil([&] { return !page.refreshing(); }));
  EXPECT_EQ(page.bodyState(), "content");

  // Paid from the balance: no payment page, success at once, the dialog closes 3 s later.
  page.buy(0);
  ASSERT_NE(page.dialog(), nullptr);
  ASSERT_TRUE(
      tk::runUntil([&] { return dialogMessage(page) == "Purchase completed successfully."; }));
  EXPECT_FALSE(page.dialog()->spinning());
  display.screenshot(*page.dialog(), "purchase-succeeded");
  clock.advance(kPurchaseAutoClose);
  ASSERT_TRUE(tk::runUntil([&] { return page.dialog() == nullptr; }));
  EXPECT_EQ(page.lastReport(), "Purchase completed successfully.");
  EXPECT_TRUE(launched.empty());

  // Paid on the payment page: opened in the browser, then polled every 4 s until paid.
  fake.setPendingPolls(1);
  page.selectPayment(FakeClientApi::kPaidType);
  page.buy(1);
  ASSERT_TRUE(tk::runUntil([&] { return resultQueries() == 1; }));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_NE(launched[0].find("/pay/"), std::string::npos);
  ASSERT_NE(page.dialog(), nullptr);
  display.pump();
  EXPECT_EQ(dialogMessage(page), "Checking payment status\u2026");
  EXPECT_TRUE(page.dialog()->spinning());
  EXPECT_TRUE(page.dialog()->showsOpenButton());
  EXPECT_FALSE(page.dialog()->showsQr());
  display.screenshot(*page.dialog(), "purchase-checking");
  clock.advance(kPollInterval);
  ASSERT_TRUE(
      tk::runUntil([&] { return dialogMessage(page) == "Purchase completed successfully."; }));
  EXPECT_EQ(resultQueries(), 2u);
  // Closed by the user before the 3 s: the result is the success all the same.
  page.dialog()->closeNow();
  EXPECT_EQ(page.dialog(), nullptr);
  EXPECT_EQ(page.lastReport(), "Purchase completed successfully.");
}

// The widgets named `name` at or below `root`, depth first.
std::vector<Gtk::Widget*> allNamed(Gtk::Widget& root, const std::string& name) {
  std::vector<Gtk::Widget*> out;
  if (root.get_name() == name) out.push_back(&root);
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      auto more = allNamed(*child, name);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// At every width the store is shown at, each plan card gets at least the width it asks for, and
// each of its feature lines ("Unlimited speed" after its check mark) stays on one line with the
// mark beside the text's middle.
TEST_F(ProductStorePageTest, CardsGetTheirWidthAndFeatureLinesStayOnOneLine) {
  auto& s = makeSession();
  awaitFuture(s.auth().login("ann@example.test", "pw-ann"));
  ProductStorePage page(s.auth(), storeOver(s), t, actions(), clock);
  for (int width : {280, 400, 480, 560, 592, 700, 1024}) {
    display.show(page, width, 640);
    ASSERT_TRUE(tk::runUntil([&] { return page.bodyState() == "content"; }));
    display.pump();
    const std::string what =
        "at " + std::to_string(width) + " px, " + std::to_string(page.columns()) + " columns";
    const auto cards = allNamed(page, "product-card");
    ASSERT_EQ(cards.size(), 2u) << what;
    for (Gtk::Widget* card : cards) {
      int minimum = 0, natural = 0;
      card->get_preferred_width(minimum, natural);
      EXPECT_GE(card->get_allocated_width(), minimum)
          << what << ": the card asks for " << minimum << " px, cell "
          << card->get_parent()->get_allocated_width();
      const auto features = allNamed(*card, "product-feature");
      ASSERT_EQ(features.size(), 3u) << what;
      for (Gtk::Widget* feature : features) {
        auto children = dynamic_cast<Gtk::Container*>(feature)->get_children();
        ASSERT_EQ(children.size(), 2u);
        auto* mark = dynamic_cast<Gtk::Image*>(children[0]);
        auto* label = dynamic_cast<Gtk::Label*>(children[1]);
        ASSERT_TRUE(mark != nullptr && label != nullptr);
        EXPECT_EQ(label->get_layout()->get_line_count(), 1)
            << what << ": \"" << label->get_text() << "\" wraps in " << label->get_allocated_width()
            << " px";
        const Gtk::Allocation m = mark->get_allocation(), l = label->get_allocation();
        EXPECT_NEAR(m.get_y() + m.get_height() / 2.0, l.get_y() + l.get_height() / 2.0, 2)
            << what << ": \"" << label->get_text() << "\"";
      }
    }
    display.screenshot("store-" + std::to_string(width));
  }
}

TEST_F(ProductStorePageTest, AnHttpFailureEndsThePurchaseInFailed) {
  auto& s = makeSession();
  awaitFuture(s.auth().login("ann@example.test", "pw-ann"));
  ProductStorePage page(s.auth(), storeOver(s), t, actions(), clock);
  display.show(page, 400, 640);
  ASSERT_TRUE(tk::runUntil([&] { return page.bodyState() == "content"; }));
  display.pump();
  EXPECT_EQ(page.columns(), 2);
  fake.replyOnce("product/purchase", {auth::testing::TestReply{502, {}, "bad gateway"}});
  page.buy(0);
  ASSERT_TRUE(tk::runUntil([&] { return dialogMessage(page).rfind("Purchase failed: ", 0) == 0; }));
  EXPECT_FALSE(page.dialog()->spinning());
  display.screenshot(*page.dialog(), "purchase-failed");
  page.dialog()->closeNow();
  EXPECT_EQ(page.lastReport().rfind("Purchase failed: ", 0), 0u);
  EXPECT_TRUE(s.auth().state().signedIn());
}

TEST_F(ProductStorePageTest, WithoutASessionItOffersTheSignIn) {
  auto& s = makeSession();
  ProductStorePage page(s.auth(), storeOver(s), t, actions(), clock);
  display.show(page);
  ASSERT_TRUE(tk::runUntil([&] { return page.bodyState() == "error"; }));
  EXPECT_EQ(page.errorText().get_text(), "Please sign in to view purchasable plans.");
  EXPECT_EQ(fake.server().requests(FakeClientApi::path("product/listProducts")).size(), 0u);
  display.screenshot("store-signed-out");
  // Signing in loads the catalog.
  awaitFuture(s.auth().login("ann@example.test", "pw-ann"));
  ASSERT_TRUE(tk::runUntil([&] { return page.bodyState() == "content"; }));
}

}  // namespace
}  // namespace app::features::product
