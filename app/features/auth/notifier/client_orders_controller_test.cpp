/*
 * Runs the orders controller against a fake server, through the real repository and API services,
 * and checks the display texts separately. The fixture signs in first, because the repository
 * takes its session cookie from the fixture. Paging is checked by counting the requests that
 * reached the server as well as by reading the state.
 */
#include "app/features/auth/notifier/client_orders_controller.h"

#include <gtest/gtest.h>

#include "app/core/testing/test_support.h"
#include "app/features/auth/testing/await_future.h"
#include "app/features/auth/testing/fake_client_api.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::auth {
namespace {

using testing::awaitFuture;
using testing::FakeClientApi;
using testing::TestReply;

class ClientOrdersControllerTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the server, the services and the repository
  // exist before the login. The 25 orders make one full page of 20 and a last page of 5.
  ClientOrdersControllerTest() {
    fake.addAccount({"ann@example.test", "pw-ann", "42"});
    cookie = awaitFuture(auth.login("device-id-0123456789", "ann@example.test", "pw-ann", "1.0.0"))
                 .sessionCookie;
    std::vector<testing::FakeOrder> orders;
    for (int i = 1; i <= 25; ++i) orders.push_back({i, "P", "1", "paid", 1700000000 + i});
    fake.setOrders(orders);
  }
  ClientApiEndpoint endpoint() const {
    return {fake.apiUrl(), FakeClientApi::kClientKey, "singbox"};
  }

  core::testing::TempDataHome home;
  FakeClientApi fake;
  tk::VirtualClock clock;
  ClientAuthApiService auth{endpoint(), clock};
  std::optional<std::string> cookie;
  // The cookie is read through `this` at call time, so the repository sees the value the
  // constructor body stores later. Member order matters: the server, clock and data home are
  // declared before what uses them, and the controller, which keeps a reference to the repository,
  // comes last.
  ClientAccountRepository repo{std::make_shared<ClientAccountApiService>(endpoint(), clock),
                               [this] { return cookie; },
                               [](std::optional<std::string>) { return tk::makeReadyFuture(); },
                               std::make_unique<AdvertisementCacheManager>(home.appDir(), clock)};
  ClientOrdersController controller{repo};
};

TEST_F(ClientOrdersControllerTest, LoadsPagesNearTheEndOnlyOneAtATime) {
  EXPECT_TRUE(controller.state().isLoadingInitial);
  // Kept without waiting, so the load is still running when the next line calls again.
  auto first = controller.loadInitial();
  awaitFuture(controller.loadInitial());  // busy: returns at once
  awaitFuture(first);
  EXPECT_EQ(controller.state().orders.size(), 20u);
  EXPECT_TRUE(controller.state().hasMore);
  EXPECT_FALSE(controller.state().isLoadingInitial);

  controller.onScrolled(500);  // far from the end: nothing
  controller.onScrolled(119);
  // Holds right after the scroll because loadMore runs up to its first wait inside the call.
  EXPECT_TRUE(controller.state().isLoadingMore);
  controller.onScrolled(0);  // ignored while the page loads
  ASSERT_TRUE(tk::runUntil([&] { return !controller.state().isLoadingMore; }));
  EXPECT_EQ(controller.state().orders.size(), 25u);
  EXPECT_FALSE(controller.state().hasMore);
  // One request per page: neither the busy call nor the scrolls at 500 and 0 sent one.
  EXPECT_EQ(fake.server().requests(FakeClientApi::path("orders")).size(), 2u);
  awaitFuture(controller.loadMore());  // nothing more
  EXPECT_EQ(fake.server().requests(FakeClientApi::path("orders")).size(), 2u);

  // A failed refresh keeps its error and shows no orders; the next success clears it.
  fake.server().set(FakeClientApi::path("orders"), TestReply{502, {}, ""});
  awaitFuture(controller.refresh());
  EXPECT_TRUE(controller.state().error);
  EXPECT_TRUE(controller.state().orders.empty());
  // isEmpty also requires that there is no error, so a failed load is not taken for an account
  // without orders.
  EXPECT_FALSE(controller.state().isEmpty());
  fake.server().clear(FakeClientApi::path("orders"));
  awaitFuture(controller.refresh());
  EXPECT_FALSE(controller.state().error);
  EXPECT_EQ(controller.state().orders.size(), 20u);
}

// The cases cover the exact table, the substring fallbacks and the unknown status, whose leading
// blank must survive.
TEST(OrderTexts, StatusPriceAndTime) {
  core::localization::Translations t;
  struct Case {
    std::string status, label;
  } cases[] = {{" PAID ", "Paid"},
               {"unpaid", "Waiting"},
               {"awaiting_activation", "Pending Activation"},
               {"void", "Cancelled"},
               {"x_pending_y", "Pending"},
               {"reprocessing", "Processing"},
               {"unfinished", "Completed"},
               {" Odd Status", " Odd Status"}};
  for (auto& c : cases) EXPECT_EQ(mapOrderStatus(c.status, t), c.label) << c.status;
  EXPECT_EQ(formatPrice(1234.5), "¥1,234.50");
  EXPECT_EQ(formatPrice(0), "¥0.00");
  EXPECT_EQ(formatPrice(-1234567.891), "-¥1,234,567.89");
  EXPECT_EQ(formatDateTime(std::nullopt), "-");
  const char* oldTz = getenv("TZ");
  // Copied into a string because the later setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset applies the change here and again after the
  // old value is back.
  tzset();
  EXPECT_EQ(formatDateTime(Time(std::chrono::seconds(1709280000))), "2024-03-01 08:00");
  // TZ belongs to the whole process. A variable that was unset is removed again, since an empty
  // value is not the same as none.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace app::features::auth
