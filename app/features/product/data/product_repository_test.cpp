#include "app/features/product/data/product_repository.h"

#include <gtest/gtest.h>

#include "app/core/testing/test_support.h"
#include "app/features/auth/testing/await_future.h"
#include "app/features/auth/testing/fake_client_api.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::product {
namespace {

using namespace std::chrono_literals;
using auth::testing::awaitError;
using auth::testing::awaitFuture;
using auth::testing::FakeClientApi;
using auth::testing::TestReply;

class ProductRepositoryTest : public ::testing::Test {
 protected:
  // Moves the clock by one polling pause as soon as the poller waits for it; false once `done`.
  template <class T>
  bool nextPoll(const tk::Future<T>& done) {
    tk::Duration in{};
    tk::runUntil([&] { return done.isReady() || (clock.nextDue(&in) && in <= kPollInterval); });
    if (done.isReady()) return false;
    clock.advance(kPollInterval);
    return true;
  }
  ProductRepositoryTest() {
    fake.addAccount({"ann@example.test", "pw-ann", "42"});
    cookie = awaitFuture(auth.login("device-id-0123456789", "ann@example.test", "pw-ann", "1.0.0"))
                 .sessionCookie;
  }
  auth::ClientApiEndpoint endpoint() const {
    return {fake.apiUrl(), FakeClientApi::kClientKey, "singbox"};
  }
  std::size_t count(const std::string& call) const {
    return fake.server().requests(FakeClientApi::path(call)).size();
  }

  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  FakeClientApi fake;
  tk::VirtualClock clock;
  auth::ClientAuthApiService auth{endpoint(), clock};
  std::optional<std::string> cookie;
  std::vector<std::string> invalidations;
  ProductRepository repo{std::make_shared<ProductApiService>(endpoint(), clock),
                         [this] { return cookie; },
                         [this](std::optional<std::string> m) {
                           invalidations.push_back(m.value_or("<none>"));
                           return tk::makeReadyFuture();
                         },
                         clock};
};

TEST_F(ProductRepositoryTest, TheCatalogIsReadReusedFor8sAndSharedWhileInFlight) {
  auto a = repo.fetchCatalog();
  auto b = repo.fetchCatalog();
  auto catalog = awaitFuture(a).value();
  EXPECT_EQ(awaitFuture(b).value(), catalog);
  EXPECT_EQ(count("product/listProducts"), 1u);
  ASSERT_EQ(catalog.products.size(), 2u);  // the retired plan is not on sale
  EXPECT_EQ(catalog.products[1].id, 2);
  EXPECT_EQ(catalog.products[1].content.speedLimit, 100);
  EXPECT_EQ(catalog.paymentMethods.size(), 2u);
  EXPECT_EQ(catalog.notice, "Prices include tax.");

  clock.advance(7s);
  EXPECT_TRUE(awaitFuture(repo.fetchCatalog()));
  EXPECT_EQ(count("product/listProducts"), 1u);
  clock.advance(1s);
  EXPECT_TRUE(awaitFuture(repo.fetchCatalog()));
  EXPECT_EQ(count("product/listProducts"), 2u);
  auto req = fake.server().requests(FakeClientApi::path("product/listProducts")).back();
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.method, "POST");
}

// A catalog whose answer cannot be read is the failure that says why; it is not kept, so the
// next request asks again, and it does not end the session.
TEST_F(ProductRepositoryTest, AnUnreadableCatalogIsTheUnexpectedFailure) {
  fake.server().set(FakeClientApi::path("product/listProducts"),
                    TestReply::ok(R"({"ret":1,"msg":"ok","data":{"products":"none"}})"));
  auto catalog = awaitFuture(repo.fetchCatalog());
  ASSERT_FALSE(catalog);
  ASSERT_TRUE(std::holds_alternative<ProductUnexpected>(catalog.error()));
  EXPECT_EQ(std::get<ProductUnexpected>(catalog.error()).what, "\"products\" is not a list");
  EXPECT_TRUE(invalidations.empty());
  EXPECT_FALSE(awaitFuture(repo.fetchCatalog()));
  EXPECT_EQ(count("product/listProducts"), 2u);
}

// The store page may go, and its repository with it, while the catalog loads: the load is
// dropped instead of resuming into the freed repository (and its service), and says so.
TEST_F(ProductRepositoryTest, ARepositoryGoneWhileTheCatalogLoadsIsNotResumed) {
  auto gone = std::make_unique<ProductRepository>(
      std::make_shared<ProductApiService>(endpoint(), clock), [this] { return cookie; },
      [](std::optional<std::string>) { return tk::makeReadyFuture(); }, clock);
  auto loading = gone->fetchCatalog();
  gone.reset();
  awaitError<tk::CancelledError>(loading);
  EXPECT_TRUE(invalidations.empty());
}

TEST(ProductModels, ReadingRules) {
  auto c = ProductCatalog::fromJson(nlohmann::json::parse(R"({"products": [
      {"id": 1, "status": 1}, {"id": "2", "status": "1", "display_price_label": "$1"},
      {"id": 3, "status": 0}, {"id": 4}, {"status": 1.7}, 5]})"));
  ASSERT_EQ(c.products.size(), 3u);
  EXPECT_EQ(c.products[0].priceLabel, "--");
  EXPECT_EQ(c.products[1].id, 2);
  EXPECT_EQ(c.products[2].id, -1);
  EXPECT_EQ(c.notice, "");
  EXPECT_THROW(ProductCatalog::fromJson(nlohmann::json::parse(R"({"products": [{"content": 1}]})")),
               std::invalid_argument);
  EXPECT_FALSE(PurchaseResponse::fromJson(nlohmann::json::parse(R"({"payment_required": "true"})"))
                   .paymentRequired);
  EXPECT_FALSE(PurchaseResult::fromJson(nlohmann::json::parse(R"({"payment_required": 1})"))
                   .paymentRequired);
}

TEST_F(ProductRepositoryTest, RefusalsEndTheSessionOnlyWhenTheyShowItEnded) {
  struct Case {
    TestReply reply;
    std::string failure;  // "auth", "api:<code>", "unsupported", "http"
  } cases[] = {
      {TestReply{403, {}, R"({"ret":0,"msg":"client.ipLimitReached"})"},
       "api:client.ipLimitReached"},
      {TestReply{403, {}, R"({"ret":0,"msg":"client.sessionExpired"})"}, "auth"},
      // A 401 or 403 without an envelope refuses the session; it is no success.
      {TestReply{401, {}, R"({"msg":"nope"})"}, "auth"},
      {TestReply{403, {}, ""}, "auth"},
      {TestReply{200, {}, R"({"ret":0})"}, "api:product.apiError"},
      {TestReply{200, {}, R"({"ret":"0","msg":"client.unsupportrequest"})"}, "unsupported"},
      {TestReply{200, {}, ""}, "http"},
      {TestReply{502, {}, R"({"msg":"client.sessionKickout"})"}, "auth"},
      {TestReply{503, {}, "{}"}, "http"},
  };
  for (auto& c : cases) {
    invalidations.clear();
    fake.server().set(FakeClientApi::path("product/purchase"), c.reply);
    auto f = awaitFuture(repo.purchaseProduct("balance", 1));
    std::string got = "success";
    if (!f) {
      got =
          std::visit(tk::Overloaded{
                         [](const ProductAuthRequired&) -> std::string { return "auth"; },
                         [](const ProductApiUnsupported&) -> std::string { return "unsupported"; },
                         [](const ProductApiRefused& e) { return "api:" + e.code; },
                         [](const ProductHttpFailure&) -> std::string { return "http"; },
                         [](const auto& other) { return describeProductFailure(other); },
                     },
                     f.error());
    }
    EXPECT_EQ(got, c.failure) << c.reply.status << " " << c.reply.body;
    EXPECT_EQ(invalidations.size(), got == "auth" ? 1u : 0u) << c.reply.body;
  }
  cookie.reset();
  auto signedOut = awaitFuture(repo.fetchCatalog());
  ASSERT_FALSE(signedOut);
  EXPECT_TRUE(std::holds_alternative<ProductAuthRequired>(signedOut.error()));
}

TEST_F(ProductRepositoryTest, PollingAskesEvery4sAndFallsBackToGetOn405) {
  fake.setPendingPolls(2);
  fake.refusePostForPurchaseResult();
  auto purchase = awaitFuture(repo.purchaseProduct(FakeClientApi::kPaidType, 2)).value();
  EXPECT_TRUE(purchase.paymentRequired);
  auto done = repo.waitForCompletion(purchase.invoiceId, purchase.orderId);
  for (int i = 0; i < 5 && nextPoll(done); ++i) {
  }
  auto result = awaitFuture(done).value();
  EXPECT_FALSE(result.paymentRequired);
  EXPECT_EQ(result.invoiceStatusText, "paid");
  auto reqs = fake.server().requests(FakeClientApi::path("product/purchaseResult"));
  ASSERT_EQ(reqs.size(), 6u);  // three readings, each a refused POST and its GET
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"invoice_id":")" + *purchase.invoiceId + R"(","order_id":")" +
                              *purchase.orderId + R"("})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, FakeClientApi::path("product/purchaseResult") + "?invoice_id=" +
                                *purchase.invoiceId + "&order_id=" + *purchase.orderId);
}

TEST_F(ProductRepositoryTest, PollingGivesUpAfter300sWithTheLastStatus) {
  fake.setPendingPolls(1000);
  auto purchase = awaitFuture(repo.purchaseProduct(FakeClientApi::kPaidType, 1)).value();
  auto done = repo.waitForCompletion(purchase.invoiceId, purchase.orderId);
  for (int i = 0; i < 100 && nextPoll(done); ++i) {
  }
  auto pending = awaitFuture(done);
  ASSERT_FALSE(pending);
  ASSERT_TRUE(std::holds_alternative<ProductPaymentPending>(pending.error()));
  EXPECT_EQ(std::get<ProductPaymentPending>(pending.error()).status, "waiting for payment");
  // At 0, 4, ... 300 s the deadline has not passed; the query at 304 s ends it.
  EXPECT_EQ(count("product/purchaseResult"), 77u);
}

TEST_F(ProductRepositoryTest, LogLinesMaskTheKeyAndEachCookieValue) {
  EXPECT_TRUE(awaitFuture(repo.fetchCatalog()));
  bool seen = false;
  for (auto& line : logs->texts()) {
    EXPECT_EQ(line.find(FakeClientApi::kClientKey), std::string::npos) << line;
    EXPECT_EQ(line.find("s1x42"), std::string::npos) << line;
    if (line.find("[product-api] POST " + fake.apiUrl() + "product/listProducts headers: ") !=
        std::string::npos) {
      seen = true;
      EXPECT_NE(line.find("Cookie: api_sid=***; api_uid=***"), std::string::npos) << line;
      EXPECT_NE(line.find("X-Client-Token: ***"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace app::features::product
