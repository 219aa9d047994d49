// A profile that asks for its own API, connected through the real core: an API at
// "localhost:<port>" connects and answers on loopback; one the core moves to loopback is told in
// box.log and app.log; a connect that fails the same way again and again shows its dialog once
// while that dialog waits for its OK.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/core/logger/logger_controller.h"
#include "app/core/notification/message_board.h"
#include "app/core/testing/test_support.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/testing/connection_test_rig.h"
#include "app/features/connection/testing/loopback_connection.h"
#include "app/features/connection/view/connection_wrapper.h"
#include "app/singbox/singbox_service_provider.h"
#include "base/testing/peers.h"
#include "base/testing/test_paths.h"

namespace app::features::connection {
namespace {

using namespace std::chrono_literals;
namespace peers = ::base::testing;

constexpr char kApiProfileId[] = "3e8f1a2b-6c4d-4e9f-a1b2-c3d4e5f60718";
constexpr char kApiPassword[] = "loopback-secret";

class ApiRoot final : public ConnectionPlatformSource {
 public:
  tk::Future<bool> checkPrivilege() override { return tk::makeValueFuture(true); }
};

// The app's connection over the real core, the profile's node a loopback ss-server.
class ProfileApiRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::run("command -v ss-server").status != 0) GTEST_SKIP() << "ss-server missing";
    for (const auto& d : {dirs.baseDir, dirs.tempDir, dirs.workingDir / "configs"}) {
      std::filesystem::create_directories(d);
    }
    ssServer = std::make_unique<peers::Process>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k",
                                 kApiPassword, "-m", testing::kLoopbackMethod, "-t", "30"});
    ASSERT_TRUE(peers::waitFor([&] { return peers::canConnect(ssPort); }));
    options = testing::loopbackOptions({peers::freePort(), peers::freePort(), peers::freePort(),
                                        peers::freePort(), peers::freePort()});
    options.executeConfigAsIs = true;
    singbox::SingboxServiceOptions bridge;
    bridge.libraryName = peers::built(VEX_CORE_LIBRARY);
    service = singbox::SingboxService::create(bridge);
    auto init = service->init();
    ASSERT_TRUE(tk::runUntil([&] { return init.isReady(); }));
    ConnectionRepositoryDeps deps;
    deps.directories = dirs;
    deps.singboxService = service;
    deps.platformSource = std::make_shared<ApiRoot>();
    deps.configOptionRepository =
        std::make_shared<const config_option::ConfigOptionRepository>([this] { return options; });
    repository = std::make_shared<ConnectionRepositoryImpl>(deps);
    rig.reset({connectionRepositoryProvider.overrideWithValue(
                   std::shared_ptr<ConnectionRepository>(repository)),
               singbox::singboxServiceProvider.overrideWithValue(service)});
    rig.setActive(profile::LocalProfileEntity{kApiProfileId, true, "Loopback node"});
    // A toggle before the first status only waits for it.
    ASSERT_TRUE(tk::runUntil([&] { return status() != nullptr; }, 60s));
  }
  void TearDown() override {
    if (!repository) return;
    auto stopped = repository->disconnect();
    EXPECT_TRUE(tk::runUntil([&] { return stopped.isReady(); }, 60s));
  }

  // The profile with its API at `controller`, with `secret`.
  void writeProfile(const std::string& controller, const std::string& secret) {
    auto profile = testing::loopbackShadowsocksProfile(ssPort, kApiPassword);
    profile["experimental"] = {
        {"clash_api", {{"external_controller", controller}, {"secret", secret}}}};
    std::ofstream(dirs.workingDir / "configs" / (std::string(kApiProfileId) + ".json"))
        << profile.dump();
  }
  ConnectionNotifier& notifier() { return rig.container->notifier(connectionNotifierProvider); }
  const ConnectionStatus* status() {
    return connectionStatusOf(rig.container->read(connectionNotifierProvider));
  }
  bool toggled() {
    auto f = notifier().toggleConnection();
    return tk::runUntil([&] { return f.isReady(); }, 60s);
  }

  struct RestoreDirectory {
    std::filesystem::path path = std::filesystem::current_path();
    ~RestoreDirectory() { std::filesystem::current_path(path); }
  } restore;
  testing::ConnectionTestRig rig;
  const std::filesystem::path base = rig.home.path() / "app";
  const core::app_info::AppDirectoriesEntity dirs{base, base / "tmp", base / "work"};
  const int ssPort = peers::freePort();
  std::unique_ptr<peers::Process> ssServer;
  singbox::SingboxConfigOption options;
  std::shared_ptr<singbox::SingboxService> service;
  std::shared_ptr<ConnectionRepositoryImpl> repository;
};

TEST_F(ProfileApiRealCore, AnApiAtLocalhostConnectsAndAnswersOnLoopback) {
  const uint16_t api = peers::freePort();
  writeProfile("localhost:" + std::to_string(api), "profile-secret");
  ASSERT_TRUE(toggled());
  ASSERT_TRUE(tk::runUntil(
      [&] { return status() != nullptr && *status() == ConnectionStatus::connected(); }, 60s));
  EXPECT_EQ(
      peers::httpRequest(api, "GET", "/version", "Authorization: Bearer profile-secret\r\n").status,
      200);
}

// A profile API open to every address is moved to loopback by the core, which says so: in box.log
// and in app.log as on its own standard error.
TEST_F(ProfileApiRealCore, TheNoticeOfAMovedApiIsInBoxLogAndAppLog) {
  const auto appLog = dirs.workingDir / "app.log";
  std::FILE* console = std::tmpfile();
  core::logger::LoggerController::init(appLog,
                                       std::make_shared<core::logger::ConsolePrinter>(console));
  core::logger::LoggerController::postInit(true);
  const uint16_t api = peers::freePort();
  writeProfile("0.0.0.0:" + std::to_string(api), "");
  ASSERT_TRUE(toggled());
  ASSERT_TRUE(tk::runUntil(
      [&] { return status() != nullptr && *status() == ConnectionStatus::connected(); }, 60s));
  const std::string notice = "the profile's API at \"0.0.0.0:" + std::to_string(api) +
                             "\" is served at 127.0.0.1:" + std::to_string(api);
  EXPECT_TRUE(tk::runUntil(
      [&] { return core::testing::readFile(appLog).find(notice) != std::string::npos; }, 10s))
      << core::testing::readFile(appLog);
  EXPECT_NE(core::testing::readFile(dirs.workingDir / "box.log").find("WARN " + notice),
            std::string::npos);
  EXPECT_TRUE(peers::canConnect(api));
  core::logger::LoggerController::preInit();  // the console alone again, on standard error
  std::fclose(console);
}

// The API's port is taken by another listener: each connect fails at the engine's start with the
// same reason. While its dialog waits for the OK the same failure adds none; once it is dismissed
// the next failure is shown again.
TEST_F(ProfileApiRealCore, ARepeatedFailureShowsOneDialog) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));
  writeProfile("127.0.0.1:" + port, "profile-secret");

  tk::VirtualClock boardClock;
  core::notification::MessageBoard board(boardClock);
  core::notification::MessageBoard::Installation installed(board);
  core::localization::Translations t;
  ConnectionMessages messages(
      *rig.container, [&t]() -> const core::localization::Translations& { return t; },
      inAppMessageSinks(), false);
  tk::drainMainLoop();
  auto failedAgain = [&] {
    rig.clock.advance(2s);  // past the notifier's guard against repeated taps
    return toggled() && connectionFailureOf(rig.container->read(connectionNotifierProvider));
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("connect " + std::to_string(i + 1));
    ASSERT_TRUE(failedAgain());
    tk::drainMainLoop();
    ASSERT_EQ(board.dialogs().size(), 1u);
    EXPECT_NE(board.dialogs().front().message.find("listen 127.0.0.1:" + port), std::string::npos)
        << board.dialogs().front().message;
  }
  const auto first = board.dialogs().front().id;
  board.dismissDialog(first);
  ASSERT_TRUE(failedAgain());
  tk::drainMainLoop();
  ASSERT_EQ(board.dialogs().size(), 1u);
  EXPECT_NE(board.dialogs().front().id, first);
  ::close(held);
}

}  // namespace
}  // namespace app::features::connection
