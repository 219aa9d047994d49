// The connection end to end over the real core library and a real shadowsocks server on
// loopback: a stored profile is connected from the tray's Connect item and, on the test display,
// from the home page's button; each time curl reaches a loopback web server through the mixed
// port, and disconnecting (the tray's Disconnect item, the button again) closes the port. The
// profile enables no Clash API, yet the home page shows the live traffic of a download.
// Screenshots of the home page disconnected and connected go to the build's artifacts/home.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/core/testing/screenshot.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/notifier/connection_seams.h"
#include "app/features/connection/testing/connection_test_rig.h"
#include "app/features/connection/testing/loopback_connection.h"
#include "app/features/home/view/home_page.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "app/features/stats/view/stats_overview.h"
#include "app/features/system_tray/notifier/system_tray_notifier.h"
#include "app/features/window/testing/desktop_fakes.h"
#include "app/singbox/singbox_service_provider.h"
#include "base/testing/peers.h"
#include "base/testing/test_paths.h"
#include "toolkit/testing/display.h"

namespace app::features::home {
namespace {

using namespace std::chrono_literals;
using connection::ConnectionStatus;
namespace peers = ::base::testing;

constexpr char kProfileId[] = "0f5b8a2c-6d3e-4f1a-9b7c-2e8d4a6f1c3b";
constexpr char kPassword[] = "loopback-secret";

class Root final : public connection::ConnectionPlatformSource {
 public:
  tk::Future<bool> checkPrivilege() override { return tk::makeValueFuture(true); }
};

bool haveProgram(const char* name) {
  return peers::run(std::string("command -v ") + name).status == 0;
}

TEST(HomeRealCoreE2E, ConnectsFromTheTrayAndTheHomePageThroughShadowsocks) {
  if (!haveProgram("ss-server") || !haveProgram("curl") || !haveProgram("python3")) {
    GTEST_SKIP() << "ss-server, curl or python3 missing";
  }
  setenv("NO_AT_BRIDGE", "1", 0);
  ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
  Gtk::Main::init_gtkmm_internals();
  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  ASSERT_TRUE(core::theme::applyTheme(core::theme::AppThemeMode::light));
  struct RestoreDirectory {
    std::filesystem::path path = std::filesystem::current_path();
    ~RestoreDirectory() { std::filesystem::current_path(path); }
  } restore;

  connection::testing::ConnectionTestRig rig;
  const auto base = rig.home.path() / "app";
  const core::app_info::AppDirectoriesEntity dirs{base, base / "tmp", base / "work"};
  for (const auto& d : {dirs.baseDir, dirs.tempDir, dirs.workingDir / "configs"}) {
    std::filesystem::create_directories(d);
  }
  const int ssPort = peers::freePort();
  peers::Process ssServer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k",
                           kPassword, "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(peers::waitFor([&] { return peers::canConnect(ssPort); }));
  base::testing::TempDir site;
  site.write("hello.txt", "hello through the node\n");
  ASSERT_EQ(peers::run("head -c " + std::to_string(4 << 20) + " /dev/urandom > '" +
                       (site.path() / "big.bin").string() + "'")
                .status,
            0);
  peers::HttpServer web(site.path());
  // No Clash API in the profile: the live traffic must come from the engine's own counters.
  const nlohmann::json profileConfig =
      connection::testing::loopbackShadowsocksProfile(ssPort, kPassword, web.port());
  std::ofstream(dirs.workingDir / "configs" / (std::string(kProfileId) + ".json"))
      << profileConfig.dump();

  singbox::SingboxConfigOption options =
      connection::testing::loopbackOptions({peers::freePort(), peers::freePort(), peers::freePort(),
                                            peers::freePort(), peers::freePort()});
  singbox::SingboxServiceOptions bridge;
  bridge.libraryName = ::base::testing::built(VEX_CORE_LIBRARY);
  auto service = singbox::SingboxService::create(bridge);
  auto init = service->init();
  ASSERT_TRUE(tk::runUntil([&] { return init.isReady(); }));
  connection::ConnectionRepositoryDeps deps;
  deps.directories = dirs;
  deps.singboxService = service;
  deps.platformSource = std::make_shared<Root>();
  deps.configOptionRepository =
      std::make_shared<const config_option::ConfigOptionRepository>([&options] { return options; });
  auto repository = std::make_shared<connection::ConnectionRepositoryImpl>(deps);
  // The notifier's guards run on the rig's virtual clock; the core and its watchers on real time.
  rig.reset({connection::connectionRepositoryProvider.overrideWithValue(
                 std::shared_ptr<connection::ConnectionRepository>(repository)),
             singbox::singboxServiceProvider.overrideWithValue(service),
             // Rates are measured over real time.
             stats::statsRepositoryProvider.overrideWithValue(
                 std::make_shared<stats::StatsRepositoryImpl>(service, tk::Clock::system()))});
  rig.setActive(profile::LocalProfileEntity{kProfileId, true, "Loopback node"});

  auto& c = *rig.container;
  connection::ConnectionSeams seams(c);
  seams.attach();
  auto status = [&] { return c.read(connection::connectionNotifierProvider).valueOrNull(); };
  auto reaches = [&](ConnectionStatus s) {
    return tk::runUntil([&] { return status() != nullptr && *status() == s; }, 60s);
  };
  auto fetch = [&] {
    return peers::curl("-s -m 10 -x socks5h://127.0.0.1:" + std::to_string(options.mixedPort) +
                       " " + web.url("/hello.txt"))
        .out;
  };
  ASSERT_TRUE(reaches(ConnectionStatus::disconnected()));

  // The tray: its Connect item connects, its Disconnect item disconnects.
  window::testing::Journal journal;
  window::testing::FakeWindowManager windowManager{journal};
  window::testing::FakeTray tray{journal};
  window::WindowNotifier windowService{{&windowManager, &tray}};
  core::localization::Translations english;
  system_tray::SystemTrayNotifier trayService{
      {&tray,
       &windowService,
       &seams,
       nullptr,
       [&]() -> const core::localization::Translations& { return english; },
       {}}};
  auto rebuildTray = [&] {
    auto built = trayService.build();
    ASSERT_TRUE(tk::runUntil([&] { return built.isReady(); }));
  };
  seams.addListener([&] { trayService.build(); });
  rebuildTray();
  ASSERT_TRUE(tray.click("Connect"));
  ASSERT_TRUE(reaches(ConnectionStatus::connected()));
  EXPECT_EQ(fetch(), "hello through the node\n");
  rebuildTray();
  EXPECT_EQ(tray.icons.back(),
            system_tray::trayIconAsset(system_tray::TrayIconStatus::connected, false));
  rig.clock.advance(2s);
  ASSERT_TRUE(tray.click("Disconnect"));
  ASSERT_TRUE(reaches(ConnectionStatus::disconnected()));
  EXPECT_FALSE(peers::canConnect(options.mixedPort));

  // The home page: its button connects and disconnects.
  core::assets::AssetBundle assets(std::filesystem::path(::base::testing::binaryDir()) / "data");
  HomePageServices services;
  services.container = &c;
  services.assets = &assets;
  auto window = std::make_unique<Gtk::Window>();
  window->set_default_size(868, 640);
  auto page = buildHomePage({}, english, services);
  window->add(*page);
  window->show();
  auto settle = [&] {
    for (int i = 0; i < 8; ++i) {
      tk::drainMainLoop();
      while (gtk_events_pending()) gtk_main_iteration_do(false);
      gtk_container_check_resize(GTK_CONTAINER(window->gobj()));
    }
  };
  settle();
  auto circle = [&] {
    std::function<ConnectionButtonCircle*(Gtk::Widget&)> find = [&](Gtk::Widget& w) {
      if (auto* b = dynamic_cast<ConnectionButtonCircle*>(&w)) return b;
      if (auto* box = dynamic_cast<Gtk::Container*>(&w)) {
        for (auto* child : box->get_children()) {
          if (auto* b = find(*child)) return b;
        }
      }
      return static_cast<ConnectionButtonCircle*>(nullptr);
    };
    return find(*page);
  };
  ASSERT_NE(circle(), nullptr);
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return circle()->model().enabled;
  }));
  ::app::core::testing::writeScreenshot(*window, "home", "home-real-core-disconnected");
  rig.clock.advance(2s);
  circle()->onTap();
  ASSERT_TRUE(reaches(ConnectionStatus::connected()));
  EXPECT_EQ(fetch(), "hello through the node\n");
  settle();
  EXPECT_EQ(circle()->model().image, kConnectImage);
  {
    // A download held to about 1 MiB/s: the live traffic shows a rate of that order.
    peers::Process download({"curl", "-s", "-o", "/dev/null", "--limit-rate", "1M", "-x",
                             "socks5h://127.0.0.1:" + std::to_string(options.mixedPort),
                             web.url("/big.bin")});
    // Found anew each time: the page draws its panels again as the state changes.
    auto overview = [&] {
      std::function<stats::SideBarStatsOverview*(Gtk::Widget&)> find = [&](Gtk::Widget& w) {
        if (auto* o = dynamic_cast<stats::SideBarStatsOverview*>(&w)) return o;
        if (auto* box = dynamic_cast<Gtk::Container*>(&w)) {
          for (auto* child : box->get_children()) {
            if (auto* o = find(*child)) return o;
          }
        }
        return static_cast<stats::SideBarStatsOverview*>(nullptr);
      };
      return find(*page);
    };
    std::string down;
    EXPECT_TRUE(tk::runUntil(
        [&] {
          settle();
          auto* shown = overview();
          down = shown != nullptr ? shown->rates().second : "";
          return down.find("KiB/s") != std::string::npos || down.find("MiB/s") != std::string::npos;
        },
        20s))
        << down;
    ::app::core::testing::writeScreenshot(*window, "home", "home-real-core-connected");
  }
  rig.clock.advance(2s);
  ASSERT_TRUE(tk::runUntil([&] {
    settle();
    return circle()->model().enabled;
  }));
  circle()->onTap();
  ASSERT_TRUE(reaches(ConnectionStatus::disconnected()));
  EXPECT_FALSE(peers::canConnect(options.mixedPort));

  // Quitting while connected stops the engine even moments after the connect (throttled abort).
  rig.clock.advance(2s);
  circle()->onTap();
  ASSERT_TRUE(reaches(ConnectionStatus::connected()));
  auto abort = seams.abortConnection();
  auto stop = seams.restoreSystemProxy();
  ASSERT_TRUE(tk::runUntil([&] { return stop.isReady(); }, 30s));
  ASSERT_TRUE(reaches(ConnectionStatus::disconnected()));
  EXPECT_FALSE(peers::canConnect(options.mixedPort));

  window->hide();
  window->remove();
  page.reset();
  settle();
  window.reset();
}

}  // namespace
}  // namespace app::features::home
