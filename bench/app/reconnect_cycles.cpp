// Memory over many reconnects, for bench/reconnect/run.sh:
//   reconnect_cycles core WORKDIR SS_PORT PASSWORD SERVERS CYCLES WARMUP
//       the core alone through its C exports: setup and options once, then CYCLES starts and
//       stops of the stored profile
//   reconnect_cycles app WORKDIR SS_PORT PASSWORD SERVERS CYCLES WARMUP
//       the app's connection repository over the real core with the pages a connected window
//       shows (the home page with the active server's panel, and the proxies page) in a window:
//       CYCLES connects and disconnects, each until the pages show it
//   reconnect_cycles connect WORKDIR PROFILE BASE_PORT
//       one connect of the file PROFILE through the same path, the home page shown (see runApp)
// The profile holds the loopback shadowsocks node and SERVERS more nodes that are never dialled;
// the options take the five ports above SS_PORT (BASE_PORT). Printed: "warm_kib=<n> end_kib=<n>
// growth_percent=<p>": the resident memory (VmRSS) after WARMUP cycles and after the last one,
// and the growth between them.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtkmm.h>

#include "app/core/assets/asset_bundle.h"
#include "app/core/database/app_database.h"
#include "app/core/preferences/preference_provider.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/connection/notifier/connection_seams.h"
#include "app/features/connection/testing/loopback_connection.h"
#include "app/features/home/view/home_page.h"
#include "app/features/profile/data/profile_data_source.h"
#include "app/features/profile/testing/fake_profile_repository.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/features/proxy/data/proxy_repository.h"
#include "app/features/proxy/view/active_proxy_views.h"
#include "app/features/proxy/view/proxies_overview_page.h"
#include "app/singbox/singbox_native_library.h"
#include "app/singbox/singbox_service.h"
#include "app/singbox/singbox_service_provider.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/prefs/secret_store.h"
#include "bench/app/app_bench.h"

namespace {

namespace features = app::features;
namespace connection = app::features::connection;
using bench::app_tools::connectionOverCore;
using bench::app_tools::optionsFor;
using bench::app_tools::statusKib;
constexpr char kProfileId[] = "3d0c9b7e-1f2a-4c5d-9e8f-7a6b5c4d3e2f";

// The loopback node and `servers` more on loopback ports nothing listens on, in a selector.
nlohmann::json profileOf(int ssPort, const std::string& password, int servers) {
  auto profile = connection::testing::loopbackShadowsocksProfile(ssPort, password);
  nlohmann::json tags = nlohmann::json::array({"node-1"});
  for (int i = 0; i < servers; ++i) {
    const std::string tag = "cycle-server-" + std::to_string(i);
    profile["outbounds"].push_back({{"type", "shadowsocks"},
                                    {"tag", tag},
                                    {"server", "127.0.0." + std::to_string(2 + i % 200)},
                                    {"server_port", 9},
                                    {"method", connection::testing::kLoopbackMethod},
                                    {"password", password + std::to_string(i)}});
    tags.push_back(tag);
  }
  profile["outbounds"].push_back(
      {{"type", "selector"}, {"tag", "servers"}, {"outbounds", tags}, {"default", "node-1"}});
  profile["route"]["final"] = "servers";
  return profile;
}

struct Figures {
  long warm = -1, end = -1;
};

// The longest the main loop was kept from a 10 ms tick since `start`, in milliseconds: how long
// the window could not draw or answer.
class StallWatch {
 public:
  void start() {
    last_ = std::chrono::steady_clock::now();
    tick_ = Glib::signal_timeout().connect(
        [this] {
          const auto now = std::chrono::steady_clock::now();
          longest_ = std::max(longest_, now - last_);
          last_ = now;
          return true;
        },
        10);
  }
  long longestMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count();
  }
  ~StallWatch() { tick_.disconnect(); }

 private:
  sigc::connection tick_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
};

void print(const Figures& f) {
  std::printf("warm_kib=%ld end_kib=%ld growth_percent=%.1f\n", f.warm, f.end,
              (f.end - f.warm) * 100.0 / f.warm);
}

// Runs `cycle` `cycles` times, reading the memory after `warmup` of them and at the end.
bool measure(int cycles, int warmup, const std::function<bool(int)>& cycle) {
  Figures f;
  for (int i = 0; i < cycles; ++i) {
    if (!cycle(i)) {
      std::fprintf(stderr, "reconnect_cycles: cycle %d failed\n", i);
      return false;
    }
    if (i + 1 == warmup) f.warm = statusKib("VmRSS");
  }
  f.end = statusKib("VmRSS");
  print(f);
  return true;
}

std::string take(app::singbox::SingboxNativeLibrary& core, char* text) {
  std::string copy = text ? text : "";
  core.freeString(text);
  return copy;
}

int runCore(const app::core::app_info::AppDirectoriesEntity& dirs, const std::string& options,
            int cycles, int warmup) {
  auto loaded = app::singbox::SingboxNativeLibrary::load(VEX_CORE_LIBRARY);
  if (!loaded) {
    std::fprintf(stderr, "reconnect_cycles: %s\n", loaded.error().c_str());
    return 1;
  }
  auto& core = **loaded;
  auto fail = [](const char* what, const std::string& error) {
    std::fprintf(stderr, "reconnect_cycles: %s: %s\n", what, error.c_str());
    return false;
  };
  const std::string base = dirs.baseDir.string(), working = dirs.workingDir.string(),
                    temp = dirs.tempDir.string();
  if (auto e = take(core, core.setup(base.c_str(), working.c_str(), temp.c_str(), 0, "", "", 0, 0));
      !e.empty()) {
    return fail("setup", e), 1;
  }
  if (auto e = take(core, core.changeCoreSettings(options.c_str())); !e.empty()) {
    return fail("options", e), 1;
  }
  const std::string path = (dirs.workingDir / "configs" / (std::string(kProfileId) + ".json"));
  return measure(cycles, warmup,
                 [&](int) {
                   if (auto e = take(core, core.start(path.c_str(), 0)); !e.empty()) {
                     return fail("start", e);
                   }
                   if (auto e = take(core, core.stop()); !e.empty()) return fail("stop", e);
                   return true;
                 })
             ? 0
             : 1;
}

// Whether the home page's panel names the active server (its groups came through).
bool activeServerShown(Gtk::Widget& root) {
  if (root.get_name() == "active-proxy-name") {
    auto* label = dynamic_cast<Gtk::Label*>(&root);
    return label != nullptr && label->get_text() != "...";
  }
  auto* container = dynamic_cast<Gtk::Container*>(&root);
  if (container == nullptr) return false;
  for (Gtk::Widget* child : container->get_children()) {
    if (activeServerShown(*child)) return true;
  }
  return false;
}

// The pages a connected window shows, over the real core: the home page (with the active
// server's panel and delay) and the proxies page beside it, following the connection notifier.
// With `once`, one connect is measured instead of cycles, with the home page alone:
// "connect_ms=<n> peak_kib=<n> connected_kib=<n> stall_ms=<n>": from the call until the page
// shows the connection and names the active server, the
// process's peak resident memory (VmHWM) since its start and the resident memory then, and the
// longest the main loop was kept from drawing meanwhile.
int runApp(const app::core::app_info::AppDirectoriesEntity& dirs,
           const app::singbox::SingboxConfigOption& options, int cycles, int warmup,
           bool once = false) {
  if (!app::core::theme::applyTheme(app::core::theme::AppThemeMode::light)) return 1;
  tk::prefs::MemorySecretStore secrets;
  auto store = app::core::preferences::loadSharedPreferences(dirs.baseDir, secrets);
  auto [service, repository] = connectionOverCore(dirs, options, VEX_CORE_LIBRARY);
  auto profiles = std::make_shared<features::profile::testing::FakeProfileRepository>();
  profiles->active.add(
      features::profile::ProfileResult<std::optional<features::profile::ProfileEntity>>(
          features::profile::LocalProfileEntity{kProfileId, true, "Cycled profile"}));
  app::core::database::AppDatabase database([&] { return dirs.baseDir; });
  auto dao = std::make_shared<features::profile::ProfileDao>(database);
  dao->insert(features::profile::toEntry(
      features::profile::LocalProfileEntity{kProfileId, true, "Cycled profile"}));
  auto proxies = std::make_shared<features::proxy::ProxyRepositoryImpl>(
      service, dao, features::profile::ProfilePathResolver(dirs.workingDir));
  tk::state::Container container(
      {app::core::preferences::sharedPreferencesProvider.overrideWithValue(store.get()),
       connection::connectionRepositoryProvider.overrideWithValue(
           std::shared_ptr<connection::ConnectionRepository>(repository)),
       app::singbox::singboxServiceProvider.overrideWithValue(service),
       features::profile::profileRepositoryProvider.overrideWithValue(
           std::shared_ptr<features::profile::ProfileRepository>(profiles)),
       features::proxy::proxyRepositoryProvider.overrideWithValue(
           std::shared_ptr<features::proxy::ProxyRepository>(proxies))});
  connection::ConnectionSeams seams(container);
  seams.attach();
  auto running = [&] {
    const auto* up = container.read(connection::serviceRunningProvider).valueOrNull();
    return up != nullptr && *up;
  };

  app::core::assets::AssetBundle assets(std::filesystem::path(VEX_BINARY_DIR) / "data");
  app::core::localization::Translations english;
  features::home::HomePageServices services;
  services.container = &container;
  services.assets = &assets;
  services.serverCard = [&] { return features::proxy::buildActiveProxyPanel(container, english); };
  services.delayIndicator = [&] {
    return features::proxy::buildActiveProxyDelayIndicator(container, english);
  };
  Gtk::Window window;
  window.set_default_size(1400, 800);
  Gtk::Box pages(Gtk::ORIENTATION_HORIZONTAL);
  auto home = features::home::buildHomePage({}, english, services);
  // One connect is measured from the home page alone: the proxies page draws a tile per server.
  std::optional<features::proxy::ProxiesOverviewPage> proxiesPage;
  if (!once) proxiesPage.emplace(container, english, app::core::navigation::PageContext{});
  pages.pack_start(*home, Gtk::PACK_EXPAND_WIDGET);
  if (proxiesPage) pages.pack_start(*proxiesPage, Gtk::PACK_EXPAND_WIDGET);
  window.add(pages);
  window.show_all();

  auto wait = [&](connection::ConnectionRepository::Result<tk::Unit> call, const char* what) {
    tk::runUntil([&] { return call.isReady(); }, std::chrono::seconds(120));
    if (!call.isReady() || !call.value()) {
      std::fprintf(stderr, "reconnect_cycles: %s failed\n", what);
      return false;
    }
    return true;
  };
  if (once) {
    StallWatch stalls;
    stalls.start();
    const auto began = std::chrono::steady_clock::now();
    auto call = repository->connect(kProfileId, false);
    if (!wait(call, "connect") ||
        !tk::runUntil([&] { return running() && activeServerShown(*home); },
                      std::chrono::seconds(600))) {
      return 1;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    std::printf(
        "connect_ms=%lld peak_kib=%ld connected_kib=%ld stall_ms=%ld\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        statusKib("VmHWM"), statusKib("VmRSS"), stalls.longestMs());
    std::fflush(stdout);
    const bool stopped = wait(repository->disconnect(), "disconnect");
    window.remove();
    return stopped ? 0 : 1;
  }
  const bool ok = measure(cycles, warmup, [&](int) {
    if (!wait(repository->connect(kProfileId, false), "connect")) return false;
    // Connected as the pages see it, and the proxies page showing the engine's servers.
    if (!tk::runUntil([&] { return running() && !proxiesPage->tiles().empty(); },
                      std::chrono::seconds(20))) {
      std::fprintf(stderr, "reconnect_cycles: the pages never showed the connection\n");
      return false;
    }
    if (!wait(repository->disconnect(), "disconnect")) return false;
    return tk::runUntil([&] { return !running() && proxiesPage->tiles().empty(); },
                        std::chrono::seconds(20));
  });
  window.remove();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool cycled = (mode == "core" || mode == "app") && argc == 8;
  if (!cycled && !(mode == "connect" && argc == 5)) {
    std::fprintf(stderr,
                 "usage: reconnect_cycles core|app WORKDIR SS_PORT PASSWORD SERVERS CYCLES WARMUP"
                 " | connect WORKDIR PROFILE BASE_PORT\n");
    return 2;
  }
  const std::filesystem::path work = argv[2];
  const app::core::app_info::AppDirectoriesEntity dirs{work, work / "tmp", work / "work"};
  for (const auto& d : {dirs.baseDir, dirs.tempDir, dirs.workingDir / "configs"}) {
    std::filesystem::create_directories(d);
  }
  const auto profilePath = dirs.workingDir / "configs" / (std::string(kProfileId) + ".json");
  const int port = std::stoi(argv[mode == "connect" ? 4 : 3]);
  if (mode == "connect") {
    std::error_code ec;
    if (!std::filesystem::copy_file(argv[3], profilePath, ec)) {
      std::fprintf(stderr, "reconnect_cycles: cannot copy %s: %s\n", argv[3], ec.message().c_str());
      return 1;
    }
  } else {
    std::ofstream(profilePath) << profileOf(port, argv[4], std::stoi(argv[5])).dump();
  }
  const auto options = optionsFor(port);
  const int cycles = cycled ? std::stoi(argv[6]) : 1, warmup = cycled ? std::stoi(argv[7]) : 1;
  if (mode == "core") return runCore(dirs, options.toJson().dump(), cycles, warmup);
  auto gtk = Gtk::Application::create("app.vexlane.bench.reconnect", Gio::APPLICATION_NON_UNIQUE);
  gtk->register_application();
  return runApp(dirs, options, cycles, warmup, mode == "connect");
}
