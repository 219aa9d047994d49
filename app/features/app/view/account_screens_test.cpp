// The account screens inside the root view on the test display, over the whole account as the
// start-up puts it together and the fake service: the store offers the sign-in, the login page
// signs in, the account's subscription profile appears in the profile store, the account page
// shows the account and its orders, the store sells a plan, and signing out removes the synced
// profile again. Screenshots of the three screens go to the build's artifacts folder.
// First: the fixtures name `app::testing`, which a namespace `app::features::app` declared
// before them would hide.
#include "app/features/auth/testing/page_display.h"
#include "app/features/auth/testing/session_fixture.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/core/localization/locale_preferences.h"
#include "app/core/notification/message_board.h"
#include "app/core/preferences/general_preferences.h"
#include "app/core/router/routes.h"
#include "app/features/app/view/app.h"
#include "app/features/auth/view/client_account_page.h"
#include "app/features/auth/view/client_login_page.h"
#include "app/features/product/data/product_repository.h"
#include "app/features/product/view/product_store_page.h"

namespace app::features::app {
namespace {

using auth::testing::kTestProfileName;

// The first visible widget of type W named `name` below `root`, or nullptr.
template <class W>
W* findWidget(Gtk::Widget& root, const std::string& name) {
  W* found = nullptr;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (found != nullptr || !w.is_visible()) return;
    if (auto* typed = dynamic_cast<W*>(&w); typed && w.get_name() == name) {
      found = typed;
      return;
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return found;
}

class AccountScreensTest : public ::testing::Test, public auth::testing::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.open()) << "these tests need a display (run under Xvfb)";
    general = std::make_unique<core::preferences::GeneralPreferences>(*store);
    textStore = std::make_unique<core::preferences::PreferenceTextStoreAdapter>(*store);
    locale = std::make_unique<core::localization::LocalePreferences>(
        *textStore, std::vector<core::localization::DeviceLocale>{},
        [](std::string_view, std::string_view) {});
    ASSERT_TRUE(core::localization::preloadTranslations(*locale));
    general->introCompleted.update(true);
  }
  void TearDown() override {
    // The app-close step runs here, to its end, rather than from the root view going away.
    if (session) auth::testing::awaitFuture(session->auth().handleAppClose());
    if (app) display.window().remove();
    app.reset();
  }
  App& start() {
    AppServices services;
    services.general = general.get();
    services.locale = locale.get();
    services.deepLinks = &deepLinks;
    services.account.session = &makeSession();
    products = product::makeSessionProductRepository(session->access());
    services.account.products = products.get();
    services.account.launch = [this](const std::string& url) {
      launched.push_back(url);
      return true;
    };
    services.account.webHost = "https://web.example";
    app = std::make_unique<App>(std::move(services));
    display.show(app->widget(), 900, 760);
    return *app;
  }
  // Waits until the root view shows a widget of type W named `name`.
  template <class W>
  W* await(const std::string& name) {
    W* found = nullptr;
    display.pumpUntil([&] {
      found = findWidget<W>(app->widget(), name);
      return found != nullptr;
    });
    return found;
  }
  std::optional<profile::ProfileEntry> syncedProfile() {
    for (auto& r : rows()) {
      if (r.name == kTestProfileName && r.type == profile::ProfileType::remote) return r;
    }
    return std::nullopt;
  }

  auth::testing::PageDisplay display;
  std::unique_ptr<core::preferences::GeneralPreferences> general;
  std::unique_ptr<core::preferences::PreferenceTextStoreAdapter> textStore;
  std::unique_ptr<core::localization::LocalePreferences> locale;
  core::router::DeepLinkNotifier deepLinks;
  std::vector<std::string> launched;
  std::unique_ptr<product::ProductRepository> products;
  std::unique_ptr<App> app;
};

TEST_F(AccountScreensTest, SignInGetsTheProfileShowsTheAccountAndBuysAPlan) {
  fake.setOrders({{7, "Monthly", "15", "paid", 1700000000}});
  App& root = start();

  // Signed out, the store offers the sign-in, which opens the login page.
  root.router().go("/store");
  auto* signIn = await<Gtk::Button>("store-open-login");
  ASSERT_NE(signIn, nullptr);
  signIn->clicked();
  auto* login = await<auth::ClientLoginPage>("client-login-page");
  ASSERT_NE(login, nullptr);
  // Empty fields send nothing and say so on the message bar.
  core::notification::MessageBoard board(clock);
  core::notification::MessageBoard::Installation shown(board);
  login->submit();
  ASSERT_EQ(board.toasts().size(), 1u);
  EXPECT_EQ(board.toasts().front().message, "Email and password are required");
  EXPECT_EQ(fake.server().requests(auth::testing::FakeClientApi::path("login")).size(), 0u);
  login->emailField().set_text("ann@example.test");
  login->passwordField().set_text("pw-ann");
  display.screenshot("app-login");
  login->submit();
  ASSERT_TRUE(tk::runUntil([&] { return session->auth().state().signedIn(); }));
  // Signed in, the login page leads home, and the account's subscription profile is there.
  ASSERT_TRUE(display.pumpUntil(
      [&] { return root.router().pages().size() == 1 && syncedProfile().has_value(); }));

  core::router::ClientAccountRoute().push(root.router());
  auto* account = await<auth::ClientAccountPage>("client-account-page");
  ASSERT_NE(account, nullptr);
  ASSERT_TRUE(display.pumpUntil(
      [&] { return account->orderRowCount() == 1 && account->adsState() == "empty"; }));
  display.screenshot("app-account");

  root.router().go("/store");
  auto* store = await<product::ProductStorePage>("product-store-page");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(display.pumpUntil([&] { return store->bodyState() == "content"; }));
  display.screenshot("app-store");
  store->buy(0);
  ASSERT_TRUE(tk::runUntil([&] {
    return store->dialog() != nullptr &&
           store->dialog()->message().get_text() == "Purchase completed successfully.";
  }));
  clock.advance(product::kPurchaseAutoClose);
  ASSERT_TRUE(tk::runUntil([&] { return store->dialog() == nullptr; }));
  EXPECT_EQ(store->lastReport(), "Purchase completed successfully.");
  EXPECT_EQ(fake.server().requests(auth::testing::FakeClientApi::path("product/purchase")).size(),
            1u);

  // Signing out removes the synced profile; the store asks for the sign-in again.
  session->auth().logout();
  ASSERT_TRUE(display.pumpUntil([&] {
    return !session->auth().state().signedIn() && !syncedProfile() && store->bodyState() == "error";
  }));
}

// How many pixels of `page` its own drawing leaves see-through, drawn on a transparent surface.
int seeThroughPixels(Gtk::Widget& page) {
  const int width = page.get_allocated_width();
  const int height = page.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(page.gobj(), cr->cobj());
  surface->flush();
  int count = 0;
  const unsigned char* data = surface->get_data();
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * surface->get_stride());
    for (int x = 0; x < width; ++x) count += (row[x] >> 24) != 0xFF;
  }
  return count;
}

// The login and account pages open above the shell: they cover the whole window, the rail
// included, and their own drawing is opaque everywhere, so no text of the page beneath shows
// through theirs.
TEST_F(AccountScreensTest, DialogPagesCoverTheShellAndItsRail) {
  App& root = start();
  ASSERT_TRUE(display.pumpUntil(
      [&] { return root.scaffold() != nullptr && root.scaffold()->rail().get_mapped(); }));
  const struct {
    std::function<void()> open;
    const char* screenshot;
  } pages[] = {
      {[&] { core::router::ClientLoginRoute().push(root.router()); }, "app-login-over-home"},
      {[&] { core::router::ClientAccountRoute().push(root.router()); }, "app-account-over-home"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.screenshot);
    p.open();
    auto* page = await<Gtk::Box>("dialog-page");
    ASSERT_NE(page, nullptr);
    display.pump();
    Gtk::Allocation a = page->get_allocation();
    EXPECT_EQ(a.get_x(), 0);
    EXPECT_EQ(a.get_y(), 0);
    EXPECT_EQ(a.get_width(), root.widget().get_allocated_width());
    EXPECT_EQ(a.get_height(), root.widget().get_allocated_height());
    EXPECT_EQ(seeThroughPixels(*page), 0);
    display.screenshot(p.screenshot);
    root.router().pop();
    ASSERT_TRUE(display.pumpUntil([&] { return root.router().pages().size() == 1; }));
  }
}

}  // namespace
}  // namespace app::features::app
