// Another process holds the real core's settings table (its LevelDB LOCK) while the app starts
// and connects: the window's dialog tells why at start-up and again at the connect, at once and
// with the core's reason; once the other process is gone the same connect goes through.
#include <gtest/gtest.h>

#include <fstream>

#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/testing/connection_test_rig.h"
#include "app/features/connection/testing/loopback_connection.h"
#include "app/features/connection/view/connection_wrapper.h"
#include "app/singbox/singbox_service_provider.h"
#include "base/testing/lock_holder.h"
#include "base/testing/peers.h"
#include "base/testing/test_paths.h"

namespace app::features::connection {
namespace {

using namespace std::chrono_literals;
namespace peers = ::base::testing;

// Names both the config file and the active profile below; the connect finds its config only while
// the two agree.
constexpr char kProfileId[] = "7a1c9e3b-2d4f-4b6a-8c0e-1f3a5b7d9c2e";
constexpr char kPassword[] = "loopback-secret";

// Grants the privilege check at once, so the connect does not depend on the rights of the user
// running the test.
class Root final : public ConnectionPlatformSource {
 public:
  tk::Future<bool> checkPrivilege() override { return tk::makeValueFuture(true); }
};

TEST(ConnectionRealCoreE2E, ASettingsTableAnotherProcessHoldsIsToldInTheWindow) {
  if (peers::run("command -v ss-server").status != 0) GTEST_SKIP() << "ss-server missing";
  // The working directory belongs to the whole process. Declared first, this is destroyed last,
  // also when an ASSERT returns early, so later tests start where this one did.
  struct RestoreDirectory {
    std::filesystem::path path = std::filesystem::current_path();
    ~RestoreDirectory() { std::filesystem::current_path(path); }
  } restore;
  testing::ConnectionTestRig rig;
  const auto base = rig.home.path() / "app";
  const core::app_info::AppDirectoriesEntity dirs{base, base / "tmp", base / "work"};
  // A LevelDB table is a directory, so AppSettings.db is made as one here: the LOCK file needs its
  // parent before the core has created the table.
  for (const auto& d : {dirs.baseDir, dirs.tempDir, dirs.workingDir / "configs",
                        dirs.workingDir / "data" / "AppSettings.db"}) {
    std::filesystem::create_directories(d);
  }
  const int ssPort = peers::freePort();
  peers::Process ssServer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k",
                           kPassword, "-m", testing::kLoopbackMethod, "-t", "30"});
  // The node has to accept connections before the profile that points to it is used.
  ASSERT_TRUE(peers::waitFor([&] { return peers::canConnect(ssPort); }));
  std::ofstream(dirs.workingDir / "configs" / (std::string(kProfileId) + ".json"))
      << testing::loopbackShadowsocksProfile(ssPort, kPassword).dump();
  singbox::SingboxConfigOption options =
      testing::loopbackOptions({peers::freePort(), peers::freePort(), peers::freePort(),
                                peers::freePort(), peers::freePort()});

  // Taken before the service is created, so the core meets the held lock on its first try. The
  // pointer lets the test release it midway.
  auto other = std::make_unique<peers::LockHolder>(
      (dirs.workingDir / "data" / "AppSettings.db" / "LOCK").string());
  ASSERT_TRUE(other->held());

  singbox::SingboxServiceOptions bridge;
  bridge.libraryName = peers::built(VEX_CORE_LIBRARY);
  auto service = singbox::SingboxService::create(bridge);
  auto init = service->init();
  ASSERT_TRUE(tk::runUntil([&] { return init.isReady(); }));
  ConnectionRepositoryDeps deps;
  deps.directories = dirs;
  deps.singboxService = service;
  deps.platformSource = std::make_shared<Root>();
  // The lambda reads `options` by reference, so that local must outlive the repository's use of
  // it.
  deps.configOptionRepository =
      std::make_shared<const config_option::ConfigOptionRepository>([&options] { return options; });
  auto repository = std::make_shared<ConnectionRepositoryImpl>(deps);
  // The notifier's guards run on the rig's virtual clock; the core and its watchers on real time.
  rig.reset({connectionRepositoryProvider.overrideWithValue(
                 std::shared_ptr<ConnectionRepository>(repository)),
             singbox::singboxServiceProvider.overrideWithValue(service)});
  rig.setActive(profile::LocalProfileEntity{kProfileId, true, "Loopback node"});

  core::localization::Translations t;
  std::vector<std::string> dialogs;
  ConnectionMessageSinks sinks;
  // Type and message are joined into one string, so the search for the reason covers both.
  sinks.showErrorDialog = [&](const core::model::PresentationPair& p) {
    dialogs.push_back(p.type + (p.message ? " | " + *p.message : ""));
  };
  sinks.showErrorToast = [](const std::string&) {};
  sinks.showNotice = [](const std::string&) {};
  // Built after rig.reset, since it binds to the container that exists now. The strings and
  // translations it refers to are declared earlier and so outlive it. The last argument leaves the
  // options notifier out.
  ConnectionMessages messages(
      *rig.container, [&t]() -> const core::localization::Translations& { return t; },
      std::move(sinks), false);
  auto& c = *rig.container;
  const std::string reason = "AppSettings.db is in use by another process (its LOCK is held)";
  // Waits for at least n dialogs, then looks at the n-th: told(2) checks dialogs[1]. On a timeout
  // the && stops before the index, which could be out of range.
  auto told = [&](std::size_t n) {
    return tk::runUntil([&] { return dialogs.size() >= n; }, 60s) &&
           dialogs[n - 1].find(reason) != std::string::npos;
  };

  // At start-up.
  ASSERT_TRUE(told(1)) << (dialogs.empty() ? "no dialog" : dialogs.back());
  // At the connect, which fails before any engine runs.
  auto& notifier = c.notifier(connectionNotifierProvider);
  auto toggled = notifier.toggleConnection();
  ASSERT_TRUE(tk::runUntil([&] { return toggled.isReady(); }, 60s));
  ASSERT_TRUE(told(2)) << dialogs.back();
  // The failure must also be the notifier's state, not just a message.
  EXPECT_NE(connectionFailureOf(c.read(connectionNotifierProvider)), nullptr);

  // The other process is gone: the same connect goes through.
  other.reset();
  // The guard against repeated toggles reads the virtual clock, which real waiting does not move;
  // without this step the second toggle could be ignored.
  rig.clock.advance(2s);
  auto again = notifier.toggleConnection();
  auto status = [&] { return connectionStatusOf(c.read(connectionNotifierProvider)); };
  // The status is read anew on each pass and is null while the state holds a failure, hence the
  // null test first.
  EXPECT_TRUE(tk::runUntil(
      [&] { return status() != nullptr && *status() == ConnectionStatus::connected(); }, 60s))
      << dialogs.back();
  // An open port shows that the engine itself is listening, beyond what the status says.
  EXPECT_TRUE(peers::canConnect(options.mixedPort));
  // Still the two from before: the connect that succeeds adds no dialog.
  EXPECT_EQ(dialogs.size(), 2u);
  // Waited for, so the engine has stopped before the service and the node's process are destroyed.
  auto stopped = repository->disconnect();
  EXPECT_TRUE(tk::runUntil([&] { return stopped.isReady(); }, 60s));
}

}  // namespace
}  // namespace app::features::connection
