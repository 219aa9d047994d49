#include "app/features/product/notifier/purchase_flow.h"

#include <gtest/gtest.h>

#include "app/core/testing/test_support.h"
#include "app/features/auth/testing/await_future.h"
#include "app/features/auth/testing/fake_client_api.h"
#include "app/utils/web_url.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::product {
namespace {

using namespace std::chrono_literals;
using auth::testing::awaitFuture;
using auth::testing::FakeClientApi;
using auth::testing::TestReply;

class PurchaseFlowTest : public ::testing::Test {
 protected:
  PurchaseFlowTest() {
    fake.addAccount({"ann@example.test", "pw-ann", "42"});
    cookie = awaitFuture(auth.login("device-id-0123456789", "ann@example.test", "pw-ann", "1.0.0"))
                 .sessionCookie;
  }
  auth::ClientApiEndpoint endpoint() const {
    return {fake.apiUrl(), FakeClientApi::kClientKey, "singbox"};
  }
  static ProductItem planOne() {
    ProductItem item;
    item.id = 1;
    return item;
  }
  std::shared_ptr<PurchaseFlow> flow(const std::string& type) {
    auto f = PurchaseFlow::create(
        repo, {type, type}, planOne(), t,
        [this](const std::string& url) {
          opened.push_back(url);
          return true;
        },
        clock);
    f->onChange = [this, f = f.get()] { messages.push_back(f->status().message); };
    f->onAutoClose = [this](const PurchaseDialogResult& r) { autoClosed.push_back(r); };
    return f;
  }
  // Runs the flow's polling pauses on the virtual clock until `done`.
  template <class T>
  void drive(const tk::Future<T>& done) {
    for (int i = 0; i < 100 && !done.isReady(); ++i) {
      tk::Duration in{};
      tk::runUntil([&] { return done.isReady() || (clock.nextDue(&in) && in <= kPollInterval); });
      if (!done.isReady()) clock.advance(in);
    }
  }

  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  FakeClientApi fake;
  tk::VirtualClock clock;
  core::localization::Translations t;
  auth::ClientAuthApiService auth{endpoint(), clock};
  std::optional<std::string> cookie;
  ProductRepository repo{std::make_shared<ProductApiService>(endpoint(), clock),
                         [this] { return cookie; },
                         [](std::optional<std::string>) { return tk::makeReadyFuture(); }, clock};
  std::vector<std::string> opened;
  std::vector<std::string> messages;
  std::vector<PurchaseDialogResult> autoClosed;
};

TEST_F(PurchaseFlowTest, NoPaymentNeededSucceedsAtOnceAndClosesAfter3s) {
  auto f = flow(FakeClientApi::kFreeType);
  EXPECT_EQ(f->status().message, "Creating order…");
  EXPECT_TRUE(f->status().showSpinner);
  auto result = awaitFuture(f->start());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(f->status().message, "Purchase completed successfully.");
  EXPECT_FALSE(f->status().showSpinner);
  EXPECT_TRUE(f->status().isCompleted);
  EXPECT_TRUE(opened.empty());
  f->dialogBuilt();
  tk::runUntil([&] { return clock.pendingTimers() > 0; });
  clock.advance(2999ms);
  EXPECT_TRUE(autoClosed.empty());
  clock.advance(1ms);
  ASSERT_EQ(autoClosed.size(), 1u);
  EXPECT_TRUE(autoClosed[0].success);
}

TEST_F(PurchaseFlowTest, APaidPurchaseOpensThePageThenPollsUntilPaid) {
  fake.setPendingPolls(1);
  auto f = flow(FakeClientApi::kPaidType);
  auto done = f->start();
  drive(done);
  EXPECT_TRUE(awaitFuture(done).success);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(fake.server().url("/pay/"), 0), 0u);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Waiting for payment confirmation…", "Checking payment status…",
                          "Purchase completed successfully.", "Purchase completed successfully."}));
  EXPECT_FALSE(f->showOpenButton());  // completed
  EXPECT_TRUE(f->status().orderId);
}

TEST_F(PurchaseFlowTest, AWeChatTypeShowsTheQrCodeAndOpensNothing) {
  fake.setPendingPolls(1);
  auto f = flow("WeChatPay");
  EXPECT_TRUE(f->useQr());
  auto done = f->start();
  ASSERT_TRUE(tk::runUntil([&] { return f->status().showQr || done.isReady(); }));
  EXPECT_TRUE(f->status().paymentUrl);
  EXPECT_FALSE(f->showOpenButton());
  drive(done);
  EXPECT_TRUE(awaitFuture(done).success);
  EXPECT_FALSE(f->status().showQr);
  EXPECT_TRUE(opened.empty());
}

TEST_F(PurchaseFlowTest, FailuresEndInFailedWithTheirMessage) {
  struct Case {
    TestReply reply;
    std::string message;
  } cases[] = {
      // An HTTP failure never leaves the dialog spinning.
      {TestReply{503, {}, "{}"}, "Purchase failed: Bad Response"},
      {TestReply{200, {}, ""}, "Purchase failed: Bad Response"},
      {TestReply::ok(R"({"ret":0,"msg":"product.soldOut"})"), "Purchase failed: product.soldOut"},
      {TestReply::ok(R"({"ret":1,"data":{"payment_required":true}})"),
       "Purchase failed: client.invoiceNotFound"},
      {TestReply::ok(R"({"ret":0,"msg":"client.sessionExpired"})"),
       "Please sign in to view purchasable plans."},
  };
  for (auto& c : cases) {
    fake.server().set(FakeClientApi::path("product/purchase"), c.reply);
    auto f = flow(FakeClientApi::kPaidType);
    auto result = awaitFuture(f->start());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(f->status().message, c.message);
    EXPECT_FALSE(f->status().showSpinner);
    EXPECT_EQ(f->result(), result);
  }
}

TEST_F(PurchaseFlowTest, OnlyWebPaymentAddressesAreOpened) {
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "  ", "http://"}) {
    fake.server().set(
        FakeClientApi::path("product/purchase"),
        TestReply::ok(
            nlohmann::json(
                {{"ret", 1},
                 {"data", {{"payment_required", true}, {"invoice_id", "x"}, {"payment_url", url}}}})
                .dump()));
    auto f = flow(FakeClientApi::kPaidType);
    auto done = f->start();
    ASSERT_TRUE(tk::runUntil([&] { return done.isReady(); }));
    EXPECT_TRUE(opened.empty()) << url;
    EXPECT_FALSE(f->showOpenButton()) << url;
    EXPECT_FALSE(f->openPayment()) << url;
  }
  EXPECT_TRUE(utils::isWebUrl("https://pay.example/x?y=1"));
  EXPECT_TRUE(utils::isWebUrl("HTTP://pay.example"));
  EXPECT_FALSE(utils::isWebUrl("https://pay.example/a b"));
}

TEST_F(PurchaseFlowTest, AClosedDialogSeesNoMoreChanges) {
  fake.setPendingPolls(2);
  auto f = flow(FakeClientApi::kPaidType);
  auto done = f->start();
  ASSERT_TRUE(tk::runUntil([&] { return !messages.empty(); }));
  f->close();
  auto seen = messages.size();
  f->dialogBuilt();
  drive(done);
  EXPECT_TRUE(awaitFuture(done).success);
  EXPECT_EQ(messages.size(), seen);
  EXPECT_EQ(f->result(), std::nullopt);
  clock.advance(5s);
  EXPECT_TRUE(autoClosed.empty());
}

}  // namespace
}  // namespace app::features::product
