// The app's own cost while connected and idle, for bench/app/run.sh:
//   app_idle app WORKDIR SS_PORT PASSWORD SECONDS   the connection layer over the real core with
//                                                    a stored loopback profile, connected, and
//                                                    the home page shown in a window
//   app_idle gtk SECONDS                             a bare GTK window
//   app_idle prepare DIR SS_PORT PASSWORD            the same profile and options as files, for
//                                                    `corecli run -c DIR/profile.json -d
//                                                    DIR/options.json`
//   app_idle connect WORKDIR PROFILE BASE_PORT       the connection layer over the real core
//                                                    connecting with the file PROFILE as the
//                                                    stored profile, no window; the options take
//                                                    the five ports above BASE_PORT
// After reaching its state each idle mode idles for SECONDS and prints
// "cpu_percent=<p> anon_kib=<n>": the CPU time of the process over the wall time, and its
// anonymous resident memory (RssAnon) at the end. The connect mode prints "peak_kib=<n>" once
// connected: the peak resident memory of the process (VmHWM; the app and the core in it) from
// its start through the connect.
#include <gtkmm.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "app/core/preferences/preference_provider.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/theme/theme_controller.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/notifier/connection_seams.h"
#include "app/features/connection/testing/fake_connection_repository.h"
#include "app/features/connection/testing/loopback_connection.h"
#include "app/features/home/view/home_page.h"
#include "app/features/profile/testing/fake_profile_repository.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/features/proxy/testing/fake_proxy_repository.h"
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
constexpr char kProfileId[] = "6a1f0c4e-2b7d-4e9a-8c3f-5d0b1e7a9c2d";

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Idles on the main loop for `seconds` and prints the figures of that span.
void measure(int seconds) {
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto loop = Glib::MainLoop::create();
  Glib::signal_timeout().connect_seconds_once([loop] { loop->quit(); }, seconds);
  loop->run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cpu_percent=%.3f anon_kib=%ld\n", (cpuSeconds() - cpu0) / wall * 100,
              statusKib("RssAnon"));
}

int prepare(const std::filesystem::path& dir, int ssPort, const std::string& password) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "profile.json")
      << connection::testing::loopbackShadowsocksProfile(ssPort, password).dump();
  std::ofstream(dir / "options.json") << optionsFor(ssPort).toJson().dump();
  std::printf("mixed_port=%d\n", ssPort + 1);
  return 0;
}

int runGtk(int seconds) {
  Gtk::Window window;
  window.set_default_size(868, 608);
  window.show();
  measure(seconds);
  return 0;
}

// The app's connect with `profile` as the stored profile, the options on the ports above
// `basePort`. With `idleSeconds` the home page is shown and the connected app is measured for
// that long; without, the connect runs without a window and its peak is printed.
int runApp(const std::filesystem::path& work, const std::string& profile, int basePort,
           std::optional<int> idleSeconds) {
  const app::core::app_info::AppDirectoriesEntity dirs{work, work / "tmp", work / "work"};
  for (const auto& d : {dirs.baseDir, dirs.tempDir, dirs.workingDir / "configs"}) {
    std::filesystem::create_directories(d);
  }
  std::ofstream(dirs.workingDir / "configs" / (std::string(kProfileId) + ".json")) << profile;
  if (idleSeconds && !app::core::theme::applyTheme(app::core::theme::AppThemeMode::light)) {
    return 1;
  }
  tk::prefs::MemorySecretStore secrets;
  auto store = app::core::preferences::loadSharedPreferences(work, secrets);
  const auto options = optionsFor(basePort);

  auto [service, repository] = connectionOverCore(dirs, options, VEX_CORE_LIBRARY);
  auto profiles = std::make_shared<features::profile::testing::FakeProfileRepository>();
  profiles->active.add(
      features::profile::ProfileResult<std::optional<features::profile::ProfileEntity>>(
          features::profile::LocalProfileEntity{kProfileId, true, "Loopback node"}));
  tk::state::Container container(
      {app::core::preferences::sharedPreferencesProvider.overrideWithValue(store.get()),
       connection::connectionRepositoryProvider.overrideWithValue(
           std::shared_ptr<connection::ConnectionRepository>(repository)),
       app::singbox::singboxServiceProvider.overrideWithValue(service),
       features::profile::profileRepositoryProvider.overrideWithValue(
           std::shared_ptr<features::profile::ProfileRepository>(profiles)),
       features::proxy::proxyRepositoryProvider.overrideWithValue(
           std::shared_ptr<features::proxy::ProxyRepository>(
               std::make_shared<features::proxy::testing::FakeProxyRepository>()))});
  connection::ConnectionSeams seams(container);
  seams.attach();
  auto status = [&] {
    return container.read(connection::connectionNotifierProvider).valueOrNull();
  };
  if (!tk::runUntil([&] { return status() != nullptr; })) return 1;
  // A profile of 100,000 servers takes a while to come up.
  // Until connected or told that it failed (the status goes to standard error).
  auto connected = [&] {
    auto failed = [&] {
      const auto* s = status();
      return s && (!s->has_value() || (*s)->connectionFailure());
    };
    tk::runUntil(
        [&] {
          return failed() || (status() && *status() == connection::ConnectionStatus::connected());
        },
        std::chrono::seconds(idleSeconds ? 60 : 600));
    if (failed() && status()->has_value()) {
      std::fprintf(stderr, "app_idle: %s\n", (*status())->format().c_str());
    }
    return status() && *status() == connection::ConnectionStatus::connected();
  };
  auto disconnect = [&] {
    auto stop = seams.restoreSystemProxy();
    tk::runUntil([&] { return stop.isReady(); });
  };
  if (!idleSeconds) {
    seams.toggleConnection();
    if (!connected()) {
      std::fprintf(stderr, "app_idle: the connection did not come up\n");
      return 1;
    }
    std::printf("peak_kib=%ld\n", statusKib("VmHWM"));
    disconnect();
    return 0;
  }

  app::core::assets::AssetBundle assets(std::filesystem::path(VEX_BINARY_DIR) / "data");
  app::core::localization::Translations english;
  features::home::HomePageServices services;
  services.container = &container;
  services.assets = &assets;
  Gtk::Window window;
  window.set_default_size(868, 608);
  auto page = features::home::buildHomePage({}, english, services);
  window.add(*page);
  window.show();
  seams.toggleConnection();
  if (!connected()) {
    std::fprintf(stderr, "app_idle: the connection did not come up\n");
    return 1;
  }
  measure(*idleSeconds);
  disconnect();
  window.remove();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 5) return prepare(argv[2], std::stoi(argv[3]), argv[4]);
  if (mode == "connect" && argc == 5) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "app_idle: cannot read %s\n", argv[3]);
      return 1;
    }
    const std::string profile{std::istreambuf_iterator<char>(in), {}};
    return runApp(argv[2], profile, std::stoi(argv[4]), std::nullopt);
  }
  auto gtk = Gtk::Application::create("app.vexlane.bench.idle", Gio::APPLICATION_NON_UNIQUE);
  gtk->register_application();
  if (mode == "gtk" && argc == 3) return runGtk(std::stoi(argv[2]));
  if (mode == "app" && argc == 6) {
    const int ssPort = std::stoi(argv[3]);
    return runApp(argv[2], connection::testing::loopbackShadowsocksProfile(ssPort, argv[4]).dump(),
                  ssPort, std::stoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: app_idle app WORKDIR SS_PORT PASSWORD SECONDS | gtk SECONDS | "
               "prepare DIR SS_PORT PASSWORD | connect WORKDIR PROFILE BASE_PORT\n");
  return 2;
}
