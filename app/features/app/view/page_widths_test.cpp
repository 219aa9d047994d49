// Every screen of the root view in every language, in a window 480 and 1280 px wide (Xvfb): the
// screen fits the window (its minimum width is not wider, so nothing is cut and the window never
// has to grow; in the wide window its natural width fits too), no shown widget lies over its
// neighbour, reaches past the window's right edge, has its text clipped or shows characters its
// fonts cannot draw, a bottom sheet has the pages' background, every control on it has an
// accessible name, and the rail beside it keeps one width. The proxies page shows its servers.
// Apart from the widths, every palette in every mode keeps the drawn pages' texts readable.
// A screenshot of each goes into the build's artifacts/pages folder. One case per language, so
// they run side by side.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/core/router/routes.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/screenshot.h"
#include "app/core/theme/app_theme.h"
#include "app/core/theme/skin_palette.h"
#include "app/core/theme/theme_controller.h"
#include "app/core/theme/theme_preferences.h"
#include "app/features/app/view/app.h"
#include "app/features/auth/testing/page_display.h"
#include "app/features/auth/testing/session_fixture.h"
#include "app/features/connection/testing/connection_test_rig.h"
#include "app/features/log/data/log_repository.h"
#include "app/features/log/notifier/logs_overview_notifier.h"
#include "app/features/product/data/product_repository.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/features/proxy/notifier/proxies_overview_notifier.h"
#include "app/features/proxy/view/active_proxy_views.h"
#include "app/testing/accessibility.h"
#include "app/testing/layout_check.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"

namespace app::features::app {
namespace {

namespace router = core::router;
using core::localization::AppLocale;

// The texts of the shown labels at or below `root` that are cut with an ellipsis.
std::vector<std::string> ellipsizedLabels(Gtk::Widget& root) {
  std::vector<std::string> out;
  if (!root.get_visible()) return out;
  if (auto* label = dynamic_cast<Gtk::Label*>(&root);
      label && label->get_layout()->is_ellipsized()) {
    out.push_back(label->get_text());
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      auto more = ellipsizedLabels(*child);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// A colour of `widget`'s style ("color" or "background-color").
Gdk::RGBA styleColor(Gtk::Widget& widget, const char* property) {
  GtkStyleContext* style = widget.get_style_context()->gobj();
  GdkRGBA* color = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style), property, &color, nullptr);
  Gdk::RGBA out;
  if (color != nullptr) {
    out.set_rgba(color->red, color->green, color->blue, color->alpha);
    gdk_rgba_free(color);
  }
  return out;
}

// The contrast ratio of two opaque colours as WCAG defines it: 1 (none) to 21.
double contrastRatio(const Gdk::RGBA& a, const Gdk::RGBA& b) {
  auto luminance = [](const Gdk::RGBA& c) {
    auto linear = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.get_red()) + 0.7152 * linear(c.get_green()) +
           0.0722 * linear(c.get_blue());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Whether `label` is drawn in one of the theme's fixed state colours (a delay figure's green,
// orange or red), which this check leaves out: those colours are given, not chosen per palette.
bool stateColoured(Gtk::Label& label) {
  auto style = label.get_style_context();
  return style->has_class("vex-success") || style->has_class("vex-warning") ||
         style->has_class("vex-danger");
}

// The colour a button draws its face in, read from its drawn pixels beside its left edge (where
// no text or icon goes); none for a widget that is no button or a flat button.
std::optional<Gdk::RGBA> buttonFace(Gtk::Widget& widget) {
  if (dynamic_cast<Gtk::Button*>(&widget) == nullptr) return std::nullopt;
  const int width = widget.get_allocated_width(), height = widget.get_allocated_height();
  if (width < 8 || height < 8) return std::nullopt;
  const auto pixels = ::app::testing::drawnPixels(widget);
  const std::size_t stride = pixels.size() / static_cast<std::size_t>(height);
  // Cairo's ARGB32 in memory order on this machine: blue, green, red, alpha (premultiplied).
  const unsigned char* p = &pixels[static_cast<std::size_t>(height / 2) * stride + 4 * 4];
  if (p[3] < 250) return std::nullopt;
  Gdk::RGBA face;
  face.set_rgba(p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, 1.0);
  return face;
}

// The shown labels at or below `root` whose text has less than `minimum` contrast with what
// lies behind it (the nearest ancestor that fills its background), as "text (ratio)".
std::vector<std::string> unreadableLabels(Gtk::Widget& root, Gtk::Window& window, double minimum) {
  std::vector<std::string> out;
  if (!root.get_visible() || !root.get_mapped()) return out;
  if (auto* label = dynamic_cast<Gtk::Label*>(&root);
      label && !label->get_text().empty() && !stateColoured(*label)) {
    Gdk::RGBA behind = styleColor(window, "background-color");
    for (Gtk::Widget* up = label->get_parent(); up != nullptr; up = up->get_parent()) {
      // A button's face may be a gradient rather than a colour: what it draws counts.
      if (auto face = buttonFace(*up)) {
        behind = *face;
        break;
      }
      const Gdk::RGBA fill = styleColor(*up, "background-color");
      if (fill.get_alpha() > 0.99) {
        behind = fill;
        break;
      }
    }
    const double ratio = contrastRatio(styleColor(*label, "color"), behind);
    if (ratio < minimum) {
      out.push_back(std::string(label->get_text()) + " (" + std::to_string(ratio) + ")");
    }
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      auto more = unreadableLabels(*child, window, minimum);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// The background colour `widget`'s style gives it, as CSS text.
std::string backgroundOf(Gtk::Widget& widget) {
  GdkRGBA* color = nullptr;
  gtk_style_context_get(widget.get_style_context()->gobj(),
                        gtk_style_context_get_state(widget.get_style_context()->gobj()),
                        "background-color", &color, nullptr);
  if (color == nullptr) return "";
  gchar* text = gdk_rgba_to_string(color);
  std::string out = text;
  g_free(text);
  gdk_rgba_free(color);
  return out;
}

// Whether the connection is up, as the pages see it: up only while the proxies page is shown, so
// it has the servers to show and every other page keeps its disconnected look.
class ShownRunning final : public tk::state::Notifier<tk::state::AsyncValue<bool>> {
 public:
  tk::state::AsyncValue<bool> build() override { return tk::state::AsyncValue<bool>::data(false); }
  void set(bool up) { setState(tk::state::AsyncValue<bool>::data(up)); }
};
const tk::state::NotifierProvider<ShownRunning> shownRunning{{.name = "shownRunning"}};

// A group of servers with long names and every kind of delay mark, for the proxies page.
std::vector<proxy::ProxyGroupEntity> shownGroups() {
  proxy::ProxyGroupEntity g;
  g.tag = "select";
  g.type = proxy::ProxyType::selector;
  g.selected = "Frankfurt 01 | a server with a rather long name";
  for (auto [tag, type, delay] :
       {std::tuple{"Frankfurt 01 | a server with a rather long name", proxy::ProxyType::vless, 90},
        std::tuple{"Tokyo 02", proxy::ProxyType::trojan, 1600},
        std::tuple{"Singapore 03", proxy::ProxyType::shadowsocks, 0},
        std::tuple{"São Paulo 04", proxy::ProxyType::hysteria2, 65000}}) {
    g.items.push_back(
        {.tag = tag, .type = type, .urlTestDelay = delay, .selectedTag = std::nullopt});
  }
  return {g};
}

// The proxies' repository of the pages: `groups` once from watchProxies, no active proxies, and
// every selection and test succeeds at once.
class ShownProxies final : public proxy::ProxyRepository {
 public:
  explicit ShownProxies(std::vector<proxy::ProxyGroupEntity> groups) : groups_(std::move(groups)) {}

  tk::Stream<proxy::ProxyGroupsEvent> watchProxies() override {
    return tk::Stream<proxy::ProxyGroupsEvent>::value(proxy::ProxyGroupsEvent(groups_));
  }
  tk::Stream<proxy::ProxyGroupsEvent> watchActiveProxies() override {
    return tk::Stream<proxy::ProxyGroupsEvent>::empty();
  }
  proxy::ProxyTask selectProxy(std::string, std::string) override { return ok(); }
  proxy::ProxyTask urlTest(std::string) override { return ok(); }
  tk::Future<proxy::ProxyOutcome> warmupDelayProbe() override {
    return tk::makeValueFuture(proxy::ProxyOutcome(tk::Unit{}));
  }
  tk::Future<bool> hasVisibleNodes() override { return tk::makeValueFuture(false); }

 private:
  static proxy::ProxyTask ok() {
    return [] { return tk::makeValueFuture(proxy::ProxyOutcome(tk::Unit{})); };
  }
  std::vector<proxy::ProxyGroupEntity> groups_;
};

// The logs page's lines: one of each level the page colours.
class ShownLogs final : public log::LogRepository {
 public:
  log::Task<tk::Unit> init() override {
    return [] { return tk::makeValueFuture(log::Either<tk::Unit>(tk::Unit{})); };
  }
  tk::Stream<log::Either<std::vector<log::LogEntity>>> watchLogs() override {
    using core::model::LogLevel;
    lines_.add(std::vector<log::LogEntity>{
        {LogLevel::info, std::nullopt, "router: started"},
        {LogLevel::warn, std::nullopt, "dns: an answer came late"},
        {LogLevel::error, std::nullopt, "outbound/shadowsocks[a]: connection refused"}});
    return lines_.stream();
  }
  log::Task<tk::Unit> clearLogs() override { return init(); }

 private:
  tk::StreamController<log::Either<std::vector<log::LogEntity>>> lines_{{.replayLast = true}};
};

// A screen and how it is reached from home.
struct PageCase {
  const char* name;
  std::function<void(tk::router::Router&)> open;
};

class PageWidthsTest : public ::testing::TestWithParam<AppLocale>,
                       public auth::testing::SessionFixture {
 protected:
  void SetUp() override {
    const log::LogPathResolver logPaths(home.appDir() / "logs");
    auto logs = std::make_shared<ShownLogs>();
    rig.reset(
        {connection::serviceRunningProvider.overrideWith(
             [](tk::state::Ref& ref) { return ref.watch(shownRunning); }),
         proxy::proxyRepositoryProvider.overrideWithValue(std::shared_ptr<proxy::ProxyRepository>(
             std::make_shared<ShownProxies>(shownGroups()))),
         log::logRepositoryProvider.overrideWithValue(std::shared_ptr<log::LogRepository>(logs))});
    ASSERT_TRUE(display.open()) << "these tests need a display (run under Xvfb)";
    general = std::make_unique<core::preferences::GeneralPreferences>(*store);
    general->introCompleted.update(true);
    textStore = std::make_unique<core::preferences::PreferenceTextStoreAdapter>(*store);
    locale = std::make_unique<core::localization::LocalePreferences>(
        *textStore, std::vector<core::localization::DeviceLocale>{},
        [](std::string_view, std::string_view) {});
    ASSERT_TRUE(core::localization::preloadTranslations(*locale));
    translations = std::make_unique<core::localization::CurrentTranslations>(*locale);
    theme = std::make_unique<core::theme::ThemePreferences>(*store);
    // A remote profile with its subscription figures: the home page's fullest body.
    profile::RemoteProfileEntity p;
    p.id = "R";
    p.active = true;
    p.name = "A subscription with a rather long name from its header";
    p.url = "http://127.0.0.1:9/sub";
    profile::SubscriptionInfo info;
    info.download = 300;
    info.total = 1000;
    info.expire = profile::localTime(std::chrono::system_clock::now() + std::chrono::hours(30));
    p.subInfo = info;
    rig.setActive(profile::ProfileEntity(p));

    AppServices services;
    services.general = general.get();
    services.locale = locale.get();
    services.deepLinks = &deepLinks;
    services.options = rig.container.get();
    services.proxies = rig.container.get();
    services.settings.general = general.get();
    services.settings.locale = locale.get();
    services.settings.theme = theme.get();
    services.about.container = rig.container.get();
    services.about.supportEmail = "help@127.0.0.1";
    services.about.wechatOfficialAccount = "http://127.0.0.1:9/wechat";
    services.account.session = &makeSession();
    products = product::makeSessionProductRepository(session->access());
    services.account.products = products.get();
    services.account.webHost = "http://127.0.0.1:9";
    services.home.container = rig.container.get();
    services.home.assets = &assets;
    services.home.updating = [](const std::string&) { return false; };
    services.home.updateProfile = [](profile::RemoteProfileEntity) {};
    tk::state::Container* c = rig.container.get();
    core::localization::CurrentTranslations* t = translations.get();
    services.home.serverCard = [c, t] { return proxy::buildActiveProxyPanel(*c, t->get()); };
    services.logs.container = c;
    services.logs.logDirectory = logPaths.directory();
    services.logs.openFile = [](const std::string&) {};
    services.logs.colors = core::theme::AppSkinPalettes::resolve().lightSemanticColors;
    services.profiles.container = c;
    services.profiles.account = &session->auth();
    services.profiles.updateProfile = [](profile::RemoteProfileEntity) {};
    services.profiles.updating = [](const std::string&) { return false; };
    core::app_info::AppInfoEntity appInfo;
    appInfo.version = "1.2.3";
    services.appInfo = appInfo;
    root = std::make_unique<App>(std::move(services));
    display.show(root->widget(), 1280, 720);
  }
  void TearDown() override {
    if (session) auth::testing::awaitFuture(session->auth().handleAppClose());
    if (root) display.window().remove();
    root.reset();
  }

  // Shows `screen` in a window `width` px wide; the window's width once laid out.
  int show(const PageCase& screen, int width) {
    tk::router::Router& r = root->router();
    rig.container->notifier(shownRunning).set(false);
    r.go(router::HomeRoute().location());
    display.pump();
    screen.open(r);
    display.window().resize(width, 720);
    display.pump();
    // The shell takes a new width band on the next turn of the main loop.
    display.pump();
    return display.window().get_allocated_width();
  }

  // Every page of the app: those of the rail, and those opened from them.
  std::vector<PageCase> everyScreen() {
    auto go = [](std::string location) {
      return [location](tk::router::Router& r) { r.go(location); };
    };
    auto push = [](std::string location) {
      return [location](tk::router::Router& r) { r.push(location); };
    };
    return {
        {"home", [](tk::router::Router&) {}},
        {"proxies",
         [this](tk::router::Router& r) {
           rig.container->notifier(shownRunning).set(true);
           r.go(router::ProxiesRoute().location());
           display.pump();
           // The page takes the servers once its throttle has passed.
           rig.clock.advance(proxy::ProxiesOverviewNotifier::kThrottle);
           display.pump();
         }},
        {"config-options", go(router::ConfigOptionsRoute().location())},
        {"quick-settings", push(router::QuickSettingsRoute().location())},
        {"settings", go(router::SettingsRoute().location())},
        {"about", go(router::AboutRoute().location())},
        {"store", go(router::ProductStoreRoute().location())},
        {"login", push(router::ClientLoginRoute().location())},
        {"account", push(router::ClientAccountRoute().location())},
        {"logs",
         [this](tk::router::Router& r) {
           r.go(router::LogsOverviewRoute().location());
           // The page draws its list once the logs were read and its throttle passed.
           EXPECT_TRUE(tk::runUntil([&] {
             display.pump();
             rig.clock.advance(log::LogsOverviewNotifier::kThrottleWindow);
             return rig.container->read(log::logsOverviewNotifierProvider).logs.hasValue();
           }));
           display.pump();
         }},
        {"profiles", push(router::ProfilesOverviewRoute().location())},
    };
  }

  connection::testing::ConnectionTestRig rig;
  core::assets::AssetBundle assets{std::filesystem::path(::base::testing::binaryDir()) / "data"};
  auth::testing::PageDisplay display;
  std::unique_ptr<core::preferences::GeneralPreferences> general;
  std::unique_ptr<core::preferences::PreferenceTextStoreAdapter> textStore;
  std::unique_ptr<core::localization::LocalePreferences> locale;
  std::unique_ptr<core::localization::CurrentTranslations> translations;
  std::unique_ptr<core::theme::ThemePreferences> theme;
  router::DeepLinkNotifier deepLinks;
  std::unique_ptr<product::ProductRepository> products;
  std::unique_ptr<App> root;
};

TEST_P(PageWidthsTest, EveryScreenFitsNarrowAndWideWindows) {
  const std::vector<PageCase> screens = everyScreen();
  const AppLocale l = GetParam();
  ASSERT_TRUE(locale->changeLocale(l).has_value());
  display.pump();
  const std::string language(core::localization::name(l));
  for (const PageCase& screen : screens) {
    for (int width : {480, 1280}) {
      const int shown = show(screen, width);
      int minimum = 0, natural = 0;
      root->widget().get_preferred_width(minimum, natural);
      const std::string what = language + " " + screen.name + " at " + std::to_string(width);
      EXPECT_LE(minimum, width) << what << ": the screen needs " << minimum << " px";
      if (width == 1280) {
        EXPECT_LE(natural, width) << what << ": the screen asks for " << natural;
      }
      EXPECT_EQ(shown, width) << what << ": the window grew";
      EXPECT_EQ(::app::testing::unnamedControls(root->widget()), std::vector<std::string>{})
          << what;
      EXPECT_EQ(::app::testing::layoutFaults(root->widget(), display.window()),
                std::vector<std::string>{})
          << what;
      if (std::string_view(screen.name) == "proxies") {
        EXPECT_EQ(::app::core::testing::findNamed<Gtk::Spinner>(root->widget(), "proxies-loading"),
                  nullptr)
            << what << ": the servers are not shown";
      }
      // A bottom sheet has the pages' background, not the toolkit theme's.
      if (auto* sheet =
              ::app::core::testing::findNamed<Gtk::EventBox>(root->widget(), "bottom-sheet")) {
        Gtk::Box page;
        page.get_style_context()->add_class("vex-page");
        page.get_style_context()->add_class("vex-dialog-page");
        EXPECT_EQ(backgroundOf(*sheet), backgroundOf(page)) << what;
      }
      // The stats cards' figures, titles and server name wrap rather than being cut.
      if (auto* stats =
              ::app::core::testing::findNamed<Gtk::Widget>(root->widget(), "stats_overview")) {
        EXPECT_EQ(ellipsizedLabels(*stats), std::vector<std::string>{}) << what;
      }
      // The rail keeps its width whatever page it stands beside.
      if (AdaptiveRootScaffold* shell = root->scaffold(); shell && shell->rail().is_visible()) {
        EXPECT_EQ(shell->rail().get_allocated_width(), kExtendedRailWidth) << what;
      }
      ::app::core::testing::writeScreenshot(
          display.window(), "pages", language + "-" + screen.name + "-" + std::to_string(width));
    }
  }
}

// Every palette in every mode, as the pages draw it: each text shown on every page and on the
// navigation beside it (its selected item too) reads on what lies behind it. Screenshots of the
// dark and black ones go to the build's artifacts/pages folder.
TEST_F(PageWidthsTest, EveryPaletteAndModeKeepsTheDrawnPagesReadable) {
  using core::theme::AppSkin;
  using core::theme::AppThemeMode;
  const std::vector<PageCase> screens = everyScreen();
  core::theme::GtkThemeSink sink;
  for (AppSkin skin : {AppSkin::defaultSkin, AppSkin::blue, AppSkin::green}) {
    for (AppThemeMode mode : {AppThemeMode::light, AppThemeMode::dark, AppThemeMode::black}) {
      const core::theme::AppTheme theme(mode, core::theme::paletteOf(skin));
      sink.setToolkitMode(mode);
      ASSERT_TRUE(sink.apply(mode == AppThemeMode::light ? theme.lightTheme(std::nullopt)
                                                         : theme.darkTheme(std::nullopt)));
      for (const PageCase& screen : screens) {
        show(screen, 1280);
        const std::string name = screen.name;
        const std::string what = std::string(core::theme::name(mode)) + " skin " +
                                 std::to_string(static_cast<int>(skin)) + " " + name;
        // Large and dimmed texts are held to the 3:1 of large text and of controls.
        EXPECT_EQ(unreadableLabels(root->widget(), display.window(), 3.0),
                  std::vector<std::string>{})
            << what;
        if (mode != AppThemeMode::light && skin == AppSkin::blue) {
          ::app::core::testing::writeScreenshot(display.window(), "pages",
                                                std::string(core::theme::name(mode)) + "-" + name);
        }
      }
    }
  }
  sink.setToolkitMode(AppThemeMode::system);
}

INSTANTIATE_TEST_SUITE_P(Languages, PageWidthsTest,
                         ::testing::ValuesIn(core::localization::kAllLocales),
                         [](const ::testing::TestParamInfo<AppLocale>& info) {
                           std::string name(core::localization::name(info.param));
                           for (char& c : name) {
                             if (c == '-' || c == '_') c = 'x';
                           }
                           return name;
                         });

}  // namespace
}  // namespace app::features::app
