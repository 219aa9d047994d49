// The proxies screen on the test display (Xvfb), over the real proxy repository and the fake core
// library: "Service is Not Running" while disconnected, the core's group in a grid once
// connected (screenshot into artifacts/proxies), a tap selecting a member in the core, and "Test
// Delay" testing the group in the core. Also the texts of the tiles and of the address views, and
// the home page's status panel (screenshot) with what its address line shows for each answer of
// the real IP look-up.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <fstream>

#include "app/core/notification/message_board.h"
#include "app/core/preferences/preference_provider.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/core/testing/scripted_resolver.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/profile/data/profile_data_source.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/features/proxy/notifier/ip_info_notifier.h"
#include "app/features/proxy/view/proxies_overview_page.h"
#include "app/features/proxy/view/proxy_tile.h"
#include "app/features/proxy/testing/fake_proxy_repository.h"
#include "app/features/proxy/view/active_proxy_views.h"
#include "app/singbox/ffi_singbox_service.h"
#include "app/singbox/testing/core_bridges.h"
#include "app/testing/accessibility.h"
#include "app/testing/fake_core/fake_core.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_http_server.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/prefs/secret_store.h"
#include "toolkit/testing/display.h"

namespace app::features::proxy {
namespace {

using namespace std::chrono_literals;
using tk::state::AsyncValue;

TEST(ProxyTileTextsTest, TitlesDelaysAndColumns) {
  const ProxyItemEntity autoItem{"auto", ProxyType::urltest, 0, "X \xC2\xA7hide\xC2\xA7"};
  // Each name from the profile is isolated (U+2068 ... U+2069), its direction controls removed.
  const std::string fsi = "\xE2\x81\xA8", pdi = "\xE2\x81\xA9";
  EXPECT_EQ(proxyTileTitle(autoItem), fsi + "auto" + pdi + " (" + fsi + "X" + pdi + ")");
  EXPECT_EQ(proxyTileSubtitle(autoItem), std::nullopt);
  const ProxyItemEntity nested{"Nested", ProxyType::selector, 0,
                               "X\xE2\x80\xAE"
                               "exe.live"};
  EXPECT_EQ(proxyTileTitle(nested), fsi + "Nested" + pdi);
  EXPECT_EQ(proxyTileSubtitle(nested), "(" + fsi + "Xexe.live" + pdi + ")");
  const std::pair<std::int64_t, std::optional<std::string>> delays[] = {
      {0, std::nullopt}, {65000, "65000 ms"}, {65001, "\u00D7"}, {12, "12 ms"}};
  for (auto [d, text] : delays) EXPECT_EQ(proxyTileDelayText(d), text) << d;
  EXPECT_EQ(delayColor(799), DelayColor::success);
  EXPECT_EQ(delayColor(800), DelayColor::warning);
  EXPECT_EQ(delayColor(1499), DelayColor::warning);
  EXPECT_EQ(delayColor(65000), DelayColor::danger);
  EXPECT_EQ(proxyGridColumns(600), 2);
  EXPECT_EQ(proxyGridColumns(268), 1);
  EXPECT_EQ(proxyGridColumns(100), 1);
}

TEST(IpViewTextsTest, AddressesFlagsAndDelays) {
  EXPECT_EQ(ipTextFor("unknown", false), "unknown");
  EXPECT_EQ(ipTextFor("unknown", true), "unknown");
  EXPECT_EQ(ipTextFor("198.18.0.7", false), "198.18.0.7");  // a fake address, never masked
  EXPECT_EQ(ipTextFor(" 203.0.113.9 ", false), "203.*.*.9");
  EXPECT_EQ(ipTextFor("203.0.113.9", true), "203.0.113.9");
  EXPECT_EQ(parseDisplayIp("fc00::1"), std::nullopt);
  EXPECT_EQ(flagFor("zz"), std::nullopt);
  EXPECT_EQ(flagFor("??"), std::nullopt);
  EXPECT_EQ(flagFor(" unknown "), std::nullopt);
  EXPECT_EQ(flagFor("ir"), "ir-shir");
  EXPECT_EQ(flagFor("de"), "DE");
  core::localization::Translations t;
  EXPECT_EQ(delayTexts(0, t).text, std::nullopt);
  EXPECT_EQ(delayTexts(0, t).label, "Delay: Testing...");
  EXPECT_EQ(delayTexts(65000, t).text, "65000 ms");
  EXPECT_EQ(delayTexts(65000, t).label, "Delay: 65000ms");
  EXPECT_EQ(delayTexts(65001, t).text, "Timeout");
  EXPECT_TRUE(delayTexts(65001, t).timeout);
  const std::pair<std::int64_t, std::optional<std::string>> suffixes[] = {
      {0, std::nullopt},      {1, " (1 ms)"},        {3, " (3 ms)"},
      {64999, " (64999 ms)"}, {65000, std::nullopt}, {65001, std::nullopt}};
  for (const auto& [delay, suffix] : suffixes) {
    EXPECT_EQ(activeServerDelaySuffix(delay), suffix) << delay;
  }
}

using ::app::singbox::testing::sharedFakeCore;

class PageRunningSwitch final : public tk::state::Notifier<AsyncValue<bool>> {
 public:
  AsyncValue<bool> build() override { return AsyncValue<bool>::data(false); }
  void set(bool up) { setState(AsyncValue<bool>::data(up)); }
};
const tk::state::NotifierProvider<PageRunningSwitch> pageRunningSwitch{{.name = "runningSwitch"}};

using ::app::core::testing::findNamed;

class ProxiesPageTest : public ::testing::Test {
 protected:
  ProxiesPageTest() : database_([this] { return home_.appDir(); }) {}

  void SetUp() override {
    ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
    sharedFakeCore().reset();
    sharedFakeCore().reply(
        "getOutboundsInfo",
        R"({"data":{"items":[{"tag":"select","type":"selector","selected":{"tag":"A"},
                     "items":[{"tag":"A","type":"vmess","url_test_delay":90},
                              {"tag":"B <i>&amp;</i>","type":"trojan","url_test_delay":1600},
                              {"tag":"C","type":"shadowsocks"}]}]},"ok":true})");
    singbox::SingboxServiceOptions o;
    o.libraryName = ::base::testing::built(VEX_FAKE_CORE_LIBRARY);
    o.clock = &clock_;
    singbox_ = std::make_shared<singbox::FFISingboxService>(std::move(o));
    singbox_->init();
    dao_ = std::make_shared<profile::ProfileDao>(database_, clock_);
    repo_ = std::make_shared<ProxyRepositoryImpl>(
        singbox_, dao_, profile::ProfilePathResolver(home_.path()), clock_);
    container_ = std::make_unique<tk::state::Container>(pageOverrides(repo_), clock_);
    window_ = std::make_unique<::app::core::testing::PageTestWindow>(868, 600, 5);
  }
  void TearDown() override { window_.reset(); }
  // What the page reads: the preferences, `repo` as the proxies, and the running switch.
  std::vector<tk::state::Override> pageOverrides(std::shared_ptr<ProxyRepository> repo) {
    return {core::preferences::sharedPreferencesProvider.overrideWithValue(store_.get()),
            proxyRepositoryProvider.overrideWithValue(std::move(repo)),
            connection::serviceRunningProvider.overrideWith(
                [](tk::state::Ref& ref) { return ref.watch(pageRunningSwitch); })};
  }
  void show(Gtk::Widget& widget) { window_->showPage(widget); }
  void settle() { window_->settle(); }
  // Lets the core's watcher answer and the page's throttle pass it on.
  void untilTiles(ProxiesOverviewPage& page) {
    ASSERT_TRUE(tk::runUntil([&] {
      clock_.advance(ProxiesOverviewNotifier::kThrottle);
      settle();
      return !page.tiles().empty();
    }));
  }
  int callsOf(const std::string& call) {
    int n = 0;
    for (const auto& c : sharedFakeCore().calls()) n += c == call;
    return n;
  }

  core::testing::TempDataHome home_;
  tk::prefs::MemorySecretStore secrets_;
  std::unique_ptr<core::preferences::Store> store_ =
      core::preferences::loadSharedPreferences(home_.path(), secrets_);
  tk::VirtualClock clock_;
  core::database::AppDatabase database_;
  std::shared_ptr<singbox::FFISingboxService> singbox_;
  std::shared_ptr<profile::ProfileDao> dao_;
  std::shared_ptr<ProxyRepositoryImpl> repo_;
  std::unique_ptr<tk::state::Container> container_;
  core::localization::Translations t_;
  std::unique_ptr<::app::core::testing::PageTestWindow> window_;
};

TEST_F(ProxiesPageTest, ShowsTheCoresGroupSelectsAndTestsInTheCore) {
  ProxiesOverviewPage page(*container_, t_, {});
  show(page);
  auto* error = findNamed<Gtk::Label>(page, "proxies-error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get_text(), "Service is Not Running");
  EXPECT_FALSE(page.testButton().get_visible());

  container_->notifier(pageRunningSwitch).set(true);
  untilTiles(page);
  auto tiles = page.tiles();
  ASSERT_EQ(tiles.size(), 3u);
  // By delay (the default): the tested members first, fastest first.
  EXPECT_EQ(tiles[0]->item().tag, "A");
  EXPECT_TRUE(tiles[0]->selected());
  EXPECT_EQ(tiles[1]->item().tag, "B <i>&amp;</i>");
  EXPECT_EQ(findNamed<Gtk::Label>(*tiles[1], "proxy-tile-title")->get_text(),
            "\xE2\x81\xA8"
            "B <i>&amp;</i>\xE2\x81\xA9");
  EXPECT_TRUE(page.testButton().get_visible());
  ::app::core::testing::writeScreenshot(*window_, "proxies", "proxies_connected");

  tiles[2]->activate();
  EXPECT_TRUE(page.selecting());
  tiles[1]->activate();  // ignored while the first selection runs
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return !page.selecting();
  }));
  EXPECT_EQ(callsOf("selectOutbound(select,C)"), 1);
  EXPECT_EQ(callsOf("selectOutbound(select,B <i>&amp;</i>)"), 0);
  tiles = page.tiles();
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_TRUE(tiles[2]->selected());  // patched before the core's next list

  const int before = callsOf("urlTest(select)");
  page.testButton().clicked();
  ASSERT_TRUE(tk::runUntil([&] {
    clock_.advance(1s);
    settle();
    return callsOf("urlTest(select)") > before;
  }));
}

// What the real repository answers when the groups or a selection fail is what the page shows:
// the failure's title in place of the grid when the active profile cannot be read, or in the
// error toast of a selection the core refuses (the grid stays as it was).
TEST_F(ProxiesPageTest, TheRepositorysFailuresShowTheirTitle) {
  tk::VirtualClock boardClock;
  core::notification::MessageBoard board(boardClock);
  core::notification::MessageBoard::Installation installed(board);
  constexpr char kId[] = "11111111-2222-4333-8444-555555555555";
  const profile::ProfilePathResolver paths(home_.path());
  dao_->insert(profile::toEntry(profile::RemoteProfileEntity{kId, true, "P", "https://h.example/s",
                                                             profile::localNow(clock_.wallNow())}));
  std::filesystem::create_directories(paths.directory());
  struct Case {
    const char* name;
    std::string profile;      // the active profile's file
    const char* refusal;      // the core's answer to the selection, none: it accepts
    std::string shownInGrid;  // the error in place of the grid, none: the grid
    std::string toast;        // the toast after a tap on the third tile, none: no toast
  };
  const Case cases[] = {
      {"an active profile that cannot be read", "{not json", nullptr, "Unexpected Error", ""},
      {"a selection the core refuses", R"({"outbounds":[]})", "no such outbound", "",
       "Unexpected Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(paths.file(kId)) << c.profile;
    if (c.refusal) sharedFakeCore().reply("selectOutbound", c.refusal);
    auto repo = std::make_shared<ProxyRepositoryImpl>(singbox_, dao_, paths, clock_);
    tk::state::Container container(pageOverrides(repo), clock_);
    ProxiesOverviewPage page(container, t_, {});
    show(page);
    container.notifier(pageRunningSwitch).set(true);
    const std::size_t toasts = board.toasts().size();
    if (!c.shownInGrid.empty()) {
      EXPECT_TRUE(tk::runUntil([&] {
        clock_.advance(ProxiesOverviewNotifier::kThrottle);
        settle();
        auto* error = findNamed<Gtk::Label>(page, "proxies-error");
        return error && error->get_text() == c.shownInGrid;
      }));
      EXPECT_TRUE(page.tiles().empty());
      EXPECT_FALSE(page.testButton().get_visible());
    } else {
      untilTiles(page);
      page.tiles()[2]->activate();
      ASSERT_TRUE(tk::runUntil([&] {
        settle();
        return !page.selecting();
      }));
      EXPECT_EQ(callsOf("selectOutbound(select,C)"), 1);
      EXPECT_TRUE(page.tiles()[0]->selected()) << "the refused member is not shown selected";
    }
    ASSERT_EQ(board.toasts().size(), toasts + (c.toast.empty() ? 0 : 1));
    if (!c.toast.empty()) {
      EXPECT_EQ(board.toasts().back().message, c.toast);
    }
    window_->remove();
    settle();
  }
}

// A tile is a button to a screen reader and on the keyboard: named by its member, its
// accessible's "click", and Enter or Space while it has the focus, select the member in the core
// as a tap does. The tile itself takes the focus (its grid cell does not), and the focus shows.
TEST_F(ProxiesPageTest, ATilesActionAndKeysSelectAsATapDoes) {
  ProxiesOverviewPage page(*container_, t_, {});
  show(page);
  container_->notifier(pageRunningSwitch).set(true);
  untilTiles(page);
  auto tileOf = [&](const std::string& tag) -> ProxyTile& {
    for (ProxyTile* tile : page.tiles()) {
      if (tile->item().tag == tag) return *tile;
    }
    ADD_FAILURE() << "no tile " << tag;
    return *page.tiles().front();
  };
  auto selected = [&](const std::string& tag) {
    EXPECT_TRUE(tk::runUntil([&] {
      settle();
      return !page.selecting();
    }));
    return callsOf("selectOutbound(select," + tag + ")");
  };
  ProxyTile& c = tileOf("C");
  EXPECT_EQ(::app::testing::accessibleActions(c), std::vector<std::string>{"click"});
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(GTK_WIDGET(c.gobj()))),
            ATK_ROLE_PUSH_BUTTON);
  EXPECT_EQ(::app::testing::accessibleName(c), proxyTileTitle(c.item()));
  EXPECT_NE(::app::testing::accessibleName(tileOf("A")), ::app::testing::accessibleName(c));
  EXPECT_TRUE(c.get_can_focus());
  ASSERT_NE(c.get_parent(), nullptr);
  EXPECT_FALSE(c.get_parent()->get_can_focus()) << "one stop per tile on the keyboard";

  EXPECT_TRUE(::app::testing::doAccessibleAction(c));
  EXPECT_EQ(selected("C"), 1);

  ::app::testing::focusWindow(*window_);
  const std::string b = "B <i>&amp;</i>";
  int expected = 0;
  for (guint key : {GDK_KEY_Return, GDK_KEY_space}) {
    ProxyTile& tile = tileOf(b);
    tile.grab_focus();
    settle();
    EXPECT_TRUE(tile.has_focus());
    EXPECT_TRUE(::app::testing::pressKey(*window_, key));
    EXPECT_EQ(selected(b), ++expected) << "key " << gdk_keyval_name(key);
  }
  ProxyTile& focused = tileOf("A");
  focused.grab_focus();
  settle();
  window_->set_focus_visible(false);
  const auto unmarked = ::app::testing::drawnPixels(focused);
  window_->set_focus_visible(true);
  EXPECT_NE(::app::testing::drawnPixels(focused), unmarked) << "the focus shows on the tile";
}

TEST_F(ProxiesPageTest, TheStatusPanelShowsTheActiveServer) {
  container_->notifier(pageRunningSwitch).set(true);
  Gtk::Box holder(Gtk::ORIENTATION_VERTICAL, 16);
  holder.set_border_width(16);
  holder.pack_start(*buildActiveProxyDelayIndicator(*container_, t_), Gtk::PACK_SHRINK);
  holder.pack_start(*buildActiveProxyPanel(*container_, t_), Gtk::PACK_SHRINK);
  show(holder);
  ASSERT_TRUE(tk::runUntil([&] {
    clock_.advance(100ms);
    settle();
    auto* name = findNamed<Gtk::Label>(holder, "active-proxy-name");
    // The delay in semi-bold after the name.
    return name && name->get_text() == "A (90 ms)" &&
           name->get_label() == "A<span weight=\"600\"> (90 ms)</span>";
  }));
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return findNamed<Gtk::EventBox>(holder, "unknown-ip-text") != nullptr;
  }));
  ::app::core::testing::writeScreenshot(*window_, "proxies", "active_proxy_panel");
}

// What a render replaces is released, not only taken out of the window: the grid's tiles and
// the status views' rows of the connected engine are gone (their objects finalized) once the
// engine stops and the views draw the stopped state, so reconnecting does not pile them up.
void markFinalized(gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }

TEST_F(ProxiesPageTest, WhatARenderReplacesIsReleased) {
  Gtk::Box holder(Gtk::ORIENTATION_VERTICAL, 16);
  ProxiesOverviewPage page(*container_, t_, {});
  holder.pack_start(*buildActiveProxyDelayIndicator(*container_, t_), Gtk::PACK_SHRINK);
  holder.pack_start(*buildActiveProxyPanel(*container_, t_), Gtk::PACK_SHRINK);
  holder.pack_start(page, Gtk::PACK_EXPAND_WIDGET);
  show(holder);
  container_->notifier(pageRunningSwitch).set(true);
  untilTiles(page);
  ASSERT_TRUE(tk::runUntil([&] {
    clock_.advance(100ms);
    settle();
    return findNamed<Gtk::Label>(holder, "active-proxy-name") &&
           findNamed<Gtk::EventBox>(holder, "active-proxy-delay-button");
  }));
  std::vector<std::pair<std::string, Gtk::Widget*>> watched;
  for (ProxyTile* tile : page.tiles())
    watched.emplace_back("the tile of " + tile->item().tag, tile);
  watched.emplace_back("the active server's name",
                       findNamed<Gtk::Label>(holder, "active-proxy-name"));
  watched.emplace_back("the delay button",
                       findNamed<Gtk::EventBox>(holder, "active-proxy-delay-button"));
  ASSERT_EQ(watched.size(), 5u);
  auto finalized = std::make_unique<bool[]>(watched.size());
  for (std::size_t i = 0; i < watched.size(); ++i) {
    g_object_weak_ref(G_OBJECT(watched[i].second->gobj()), markFinalized, &finalized[i]);
  }

  container_->notifier(pageRunningSwitch).set(false);
  ASSERT_TRUE(tk::runUntil([&] {
    clock_.advance(ProxiesOverviewNotifier::kThrottle);
    settle();
    return page.tiles().empty() && findNamed<Gtk::Label>(page, "proxies-error") &&
           !findNamed<Gtk::EventBox>(holder, "active-proxy-delay-button");
  }));
  for (std::size_t i = 0; i < watched.size(); ++i) {
    EXPECT_TRUE(finalized[i]) << watched[i].first << " outlived the render that replaced it";
    // Not told later, into a flag that is gone by then.
    if (!finalized[i]) {
      g_object_weak_unref(G_OBJECT(watched[i].second->gobj()), markFinalized, &finalized[i]);
    }
  }
  window_->remove();
  settle();
}

TEST_F(ProxiesPageTest, TheExitAddressIsMaskedUntilTappedAndShowsItsCountry) {
  auto fakeRepo = std::make_shared<testing::FakeProxyRepository>();
  tk::state::Container container(pageOverrides(fakeRepo), clock_);
  Gtk::Box holder(Gtk::ORIENTATION_VERTICAL, 16);
  holder.set_border_width(16);
  holder.pack_start(*buildActiveProxyPanel(container, t_), Gtk::PACK_SHRINK);
  show(holder);
  container.notifier(pageRunningSwitch).set(true);
  fakeRepo->active.add(std::vector{ProxyGroupEntity{
      "select", ProxyType::selector, "n", {ProxyItemEntity{"n", ProxyType::vless, 0, {}}}}});
  settle();
  ASSERT_FALSE(fakeRepo->ipCalls.empty());
  fakeRepo->ipCalls.back().answer.setValue(IpInfo{"203.0.113.9", "DE"});
  settle();
  auto* ip = findNamed<IpText>(holder, "ip-text");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->label().get_text(), "203.*.*.9");
  EXPECT_TRUE(findNamed<IpCountryFlag>(holder, "country-flag"));
  ip->tap();
  settle();
  EXPECT_EQ(ip->label().get_text(), "203.0.113.9");
  ::app::core::testing::writeScreenshot(*window_, "proxies", "active_proxy_panel_address");
  window_->remove();
  settle();
}

// The status panel over the real repository and its IP look-up (sources on a loopback server):
// what the look-up answers, a failure included, is what the address line shows.
TEST_F(ProxiesPageTest, TheAddressLineShowsWhatTheIpLookUpAnswered) {
  using ::base::testing::TestReply;
  ::base::testing::TestHttpServer server;
  server.set("/gone", TestReply{404, {}, ""});
  server.set("/text", TestReply::ok("1.0.1.9\n"));
  // The address is classified by the CN prefix table (no other country data); one bundle lacks it.
  base::testing::TempDir assets, bare;
  std::filesystem::create_directories(assets.path() / "assets/core");
  std::ofstream(assets.path() / "assets/core/geoip-cn.prefixes") << "1.0.1.0/24\n";
  core::assets::AssetBundle bundle{assets.path()}, bareBundle{bare.path()};
  core::utils::SrsGeoIpResolver cn{bundle}, bareCn{bareBundle};
  core::utils::LocalGeoIpResolver geoIp{bundle};
  core::http_client::DioHttpClient client{std::chrono::seconds(15), "test-agent"};
  struct Case {
    const char* name;
    std::optional<std::string> source;  // none: the repository has no look-up
    std::string shown;                  // the address, or the prompt in its place
    bool prefixTable = true;
  };
  const Case cases[] = {
      {"no look-up: nothing was asked", std::nullopt, "Check IP"},
      // The chain's fallback value is shown as the failure it is, never as a bare "unknown".
      {"every source fails: the prompt for an unknown address", "/gone", "Unknown IP"},
      {"a source answers: its address, masked", "/text", "1.*.*.9"},
      // The chain's failure to retrieve the address: like every failure, the prompt to check.
      {"the answer cannot be classified", "/text", "Check IP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = c.source ? server.requests(*c.source).size() : 0;
    IpInfoCache cache;
    auto repo = std::make_shared<ProxyRepositoryImpl>(
        singbox_, dao_, profile::ProfilePathResolver(home_.path()), clock_);
    if (c.source) {
      repo->attachIpInfo(
          {.client = client,
           .hostResolver = std::make_shared<core::testing::ScriptedResolver>(),
           .cnPrefixes = c.prefixTable ? cn : bareCn,
           .geoIp = geoIp,
           .sources = {{server.url(*c.source)}, {}, {}},
           .interfaces = [] { return tk::makeValueFuture(std::vector<std::string>{}); },
           .cache = cache});
    }
    tk::state::Container container(pageOverrides(repo), clock_);
    Gtk::Box holder(Gtk::ORIENTATION_VERTICAL, 16);
    holder.pack_start(*buildActiveProxyPanel(container, t_), Gtk::PACK_SHRINK);
    show(holder);
    container.notifier(pageRunningSwitch).set(true);
    auto shown = [&]() -> std::optional<std::string> {
      if (auto* prompt = findNamed<UnknownIpText>(holder, "unknown-ip-text")) {
        return std::optional<std::string>(prompt->label().get_text());
      }
      if (auto* ip = findNamed<IpText>(holder, "ip-text")) {
        return std::optional<std::string>(ip->label().get_text());
      }
      return std::nullopt;
    };
    // The core's active server passes the throttle; the look-up's own limits are left alone.
    ASSERT_TRUE(tk::runUntil([&] {
      clock_.advance(100ms);
      settle();
      auto* name = findNamed<Gtk::Label>(holder, "active-proxy-name");
      return name && name->get_text() == "A (90 ms)";
    }));
    // Read once the look-up (if any) asked its source and answered.
    EXPECT_TRUE(tk::runUntil([&] {
      settle();
      const bool answered = !c.source || (server.requests(*c.source).size() > asked &&
                                          !container.read(ipInfoNotifierProvider).isLoading());
      return answered && shown() == c.shown;
    })) << shown().value_or("(nothing)");
    window_->remove();
    settle();
  }
}

}  // namespace
}  // namespace app::features::proxy
