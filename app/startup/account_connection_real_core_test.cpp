// A signed-in account's subscription profile connects with the real core: the fake service hands
// out a subscription whose only node is `ss-server` on loopback, the sync stores it through the
// real profile repository, the connection repository connects that profile and carries a request
// from curl to a loopback web server; when the server ends the session, the connection is
// aborted and the synced profile goes. Every address is on loopback.
#include <gtest/gtest.h>

#include "app/features/auth/testing/session_fixture.h"
#include "app/features/connection/data/connection_repository.h"
#include "base/testing/peers.h"
#include "base/testing/test_paths.h"

namespace app::startup {
namespace {

namespace auth = features::auth;
namespace config_option = features::config_option;
namespace connection = features::connection;
using auth::AccountSession;
using auth::AccountSessionDeps;
using auth::SessionConnection;
using auth::testing::awaitFuture;
namespace peers = ::base::testing;

constexpr char kPassword[] = "loopback-secret";

class Root final : public connection::ConnectionPlatformSource {
 public:
  tk::Future<bool> checkPrivilege() override { return tk::makeValueFuture(true); }
};

// What the session ends: the connection repository's connection.
class RepositoryConnection final : public SessionConnection {
 public:
  explicit RepositoryConnection(std::shared_ptr<connection::ConnectionRepository> repo)
      : repo_(std::move(repo)) {}
  tk::Future<core::model::Either<tk::Unit>> abortConnection() override {
    ++aborts;
    return repo_->disconnect().then(
        [](const connection::ConnectionResult<tk::Unit>& r) -> core::model::Either<tk::Unit> {
          if (!r) return std::unexpected(r.error());
          return tk::Unit{};
        });
  }
  int aborts = 0;

 private:
  std::shared_ptr<connection::ConnectionRepository> repo_;
};

class AccountConnectionTest : public ::testing::Test, public auth::testing::SessionFixture {};

TEST_F(AccountConnectionTest, TheSyncedProfileConnectsAndAnEndedSessionAbortsIt) {
  for (const char* program : {"ss-server", "curl", "python3"}) {
    if (peers::run(std::string("command -v ") + program).status != 0) {
      GTEST_SKIP() << program << " missing";
    }
  }
  // The core's setup enters its working directory; the other tests expect theirs.
  struct RestoreDirectory {
    std::filesystem::path path = std::filesystem::current_path();
    ~RestoreDirectory() { std::filesystem::current_path(path); }
  } restore;

  const int ssPort = peers::freePort();
  peers::Process ssServer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k",
                           kPassword, "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(peers::waitFor([&] { return peers::canConnect(ssPort); }));
  base::testing::TempDir site;
  site.write("hello.txt", "hello through the account's node\n");
  peers::HttpServer web(site.path());
  fake.setSubscription(nlohmann::json{
      {"log", {{"level", "info"}, {"output", "box.log"}}},
      {"outbounds",
       {{{"type", "shadowsocks"},
         {"tag", "node-1"},
         {"server", "127.0.0.1"},
         {"server_port", ssPort},
         {"method", "aes-128-gcm"},
         {"password", kPassword}}}},
      {"route",
       {{"rules",
         {{{"ip_cidr", {"127.0.0.1/32"}}, {"port", {web.port()}}, {"outbound", "node-1"}}}},
        {"final",
         "node-1"}}}}.dump());

  const core::app_info::AppDirectoriesEntity dirs{home.appDir(), home.appDir() / "tmp",
                                                  home.appDir()};
  std::filesystem::create_directories(dirs.tempDir);
  singbox::SingboxConfigOption options;
  options.region = "other";
  const int dnsPort = peers::freePort();
  options.remoteDnsAddress = "udp://127.0.0.1:" + std::to_string(dnsPort);
  options.directDnsAddress = "udp://127.0.0.1:" + std::to_string(dnsPort);
  options.mixedPort = peers::freePort();
  options.localDnsPort = peers::freePort();
  options.tproxyPort = peers::freePort();
  options.connectionTestUrl = "http://127.0.0.1:" + std::to_string(dnsPort) + "/generate_204";
  options.clashApiPort = peers::freePort();
  singbox::SingboxServiceOptions bridge;
  bridge.libraryName = ::base::testing::built(VEX_CORE_LIBRARY);
  connection::ConnectionRepositoryDeps deps;
  deps.directories = dirs;
  deps.singboxService = singbox::SingboxService::create(bridge);
  deps.platformSource = std::make_shared<Root>();
  deps.configOptionRepository =
      std::make_shared<const config_option::ConfigOptionRepository>([&options] { return options; });
  auto repo = std::make_shared<connection::ConnectionRepositoryImpl>(deps);
  auto init = deps.singboxService->init();
  ASSERT_TRUE(tk::runUntil([&] { return init.isReady(); }));
  RepositoryConnection aborting(repo);

  auto session = std::make_unique<AccountSession>(AccountSessionDeps{
      .store = store.get(),
      .profiles = &profiles,
      .rows = &dao,
      .workingDir = home.appDir(),
      .appDir = home.appDir(),
      .translations = [this]() -> const core::localization::Translations& { return t; },
      .connection = &aborting,
      .appVersion = [] { return std::string("1.4.2"); },
      .endpoint = endpoint(),
      .profileName = auth::testing::kTestProfileName,
      .clock = &clock});
  awaitFuture(session->auth().login("ann@example.test", "pw-ann"));
  ASSERT_TRUE(session->auth().state().signedIn());
  std::optional<std::string> id;
  for (auto& r : rows()) {
    if (r.name == auth::testing::kTestProfileName) id = r.id;
  }
  ASSERT_TRUE(id);

  auto connected = repo->connect(*id, false);
  ASSERT_TRUE(tk::runUntil([&] { return connected.isReady(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(connected.value().has_value()) << connected.value().error()->toString();
  EXPECT_EQ(peers::curl("-x socks5h://127.0.0.1:" + std::to_string(options.mixedPort) + " " +
                        web.url("/hello.txt"))
                .out,
            "hello through the account's node\n");

  // The server ends the session: the connection is aborted and the synced profile goes.
  fake.expireSessions("client.sessionKickout");
  awaitFuture(session->auth().ensureSessionActive());
  EXPECT_EQ(aborting.aborts, 1);
  EXPECT_TRUE(tk::runUntil([&] { return !peers::canConnect(options.mixedPort); }));
  EXPECT_TRUE(rows().empty());
  tk::runUntil([&] { return session->auth().keepAlivesInFlight() == 0; });
}

}  // namespace
}  // namespace app::startup
