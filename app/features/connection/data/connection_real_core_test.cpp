// The connection repository over the real core library and a real shadowsocks server: a stored
// profile whose only outbound is `ss-server` on loopback is connected, carries an HTTP request
// from curl through the mixed port to a loopback web server, is reconnected after the mixed port
// changed, and is disconnected (the port closes); a profile that names no log output logs to the
// file the logs page tails, and the page's repository reads its lines with their time and level;
// the servers a start and a Clash import leave out are counted from the engine's log.
// Every address is on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <utility>

#include "app/core/database/app_database.h"
#include "app/core/testing/test_support.h"
#include "app/features/connection/data/connection_repository.h"
#include "app/features/connection/testing/loopback_connection.h"
#include "app/features/log/data/log_repository.h"
#include "base/testing/peers.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"

namespace app::features::connection {
namespace {

using singbox::SingboxConfigOption;
namespace peers = ::base::testing;

constexpr char kRealCoreProfileId[] = "5d0c2b8e-9f4a-4c1d-8e2f-3a6b7c8d9e0f";
constexpr char kPassword[] = "loopback-secret";

class Root final : public ConnectionPlatformSource {
 public:
  tk::Future<bool> checkPrivilege() override { return tk::makeValueFuture(true); }
};

bool haveProgram(const char* name) {
  return peers::run(std::string("command -v ") + name).status == 0;
}

// Options for a proxy-only connection whose every address is on loopback.
SingboxConfigOption loopbackOptions(int mixedPort, int dnsPort) {
  SingboxConfigOption o;
  o.region = "other";
  o.remoteDnsAddress = "udp://127.0.0.1:" + std::to_string(dnsPort);
  o.directDnsAddress = "udp://127.0.0.1:" + std::to_string(dnsPort);
  o.mixedPort = mixedPort;
  o.localDnsPort = peers::freePort();
  o.tproxyPort = peers::freePort();
  o.mtu = 9000;
  o.connectionTestUrl = "http://127.0.0.1:" + std::to_string(dnsPort) + "/generate_204";
  o.urlTestInterval = std::chrono::minutes(10);
  o.clashApiPort = peers::freePort();
  return o;
}

// The connection repository over the real core library, its bridge initialised. It reads the
// caller's `options` at each connect, so a test changes them between connects.
struct RealCoreRepository {
  RealCoreRepository(const core::app_info::AppDirectoriesEntity& dirs,
                     const SingboxConfigOption& options) {
    singbox::SingboxServiceOptions bridge;
    bridge.libraryName = ::base::testing::built(VEX_CORE_LIBRARY);
    deps.directories = dirs;
    deps.singboxService = singbox::SingboxService::create(bridge);
    deps.platformSource = std::make_shared<Root>();
    deps.configOptionRepository = std::make_shared<const config_option::ConfigOptionRepository>(
        [&options] { return options; });
    repo = std::make_shared<ConnectionRepositoryImpl>(deps);
    auto init = deps.singboxService->init();
    initialised = tk::runUntil([&] { return init.isReady(); });
  }

  // Connects the stored profile; the test fails (ASSERT_NO_FATAL_FAILURE) when it does not.
  void connect() const {
    auto connected = repo->connect(kRealCoreProfileId, false);
    ASSERT_TRUE(tk::runUntil([&] { return connected.isReady(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(connected.value().has_value()) << connected.value().error()->toString();
  }
  void disconnect() const {
    auto disconnected = repo->disconnect();
    EXPECT_TRUE(tk::runUntil([&] { return disconnected.isReady(); }, std::chrono::seconds(60)));
  }

  ConnectionRepositoryDeps deps;
  std::shared_ptr<ConnectionRepositoryImpl> repo;
  bool initialised = false;
};

// The core's setup enters its working directory; the other tests of this process expect the
// directory they started in.
struct RestoreDirectory {
  std::filesystem::path path = std::filesystem::current_path();
  ~RestoreDirectory() { std::filesystem::current_path(path); }
};

// A fresh data folder with the app's directories and a shadowsocks server on loopback.
struct LoopbackCoreHome {
  RestoreDirectory restore;
  core::testing::TempDataHome home;
  std::filesystem::path base = home.path() / "app";
  core::app_info::AppDirectoriesEntity dirs{base, base / "tmp", base / "work"};
  int ssPort = peers::freePort();
  peers::Process ssServer{{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k",
                           kPassword, "-m", "aes-128-gcm", "-t", "30"}};

  LoopbackCoreHome() {
    for (const auto& d : {dirs.baseDir, dirs.tempDir, dirs.workingDir / "configs"}) {
      std::filesystem::create_directories(d);
    }
  }
  bool serverUp() const {
    return peers::waitFor([&] { return peers::canConnect(ssPort); });
  }
};

TEST(ConnectionRealCoreE2E, ConnectsReconnectsAndDisconnectsThroughShadowsocks) {
  if (!haveProgram("ss-server") || !haveProgram("curl") || !haveProgram("python3")) {
    GTEST_SKIP() << "ss-server, curl or python3 missing";
  }
  RestoreDirectory restore;
  core::testing::TempDataHome home;
  namespace fs = std::filesystem;
  // The data directory as an older build left it: readable by all, with the temporary files of
  // writes that were killed half-way.
  const fs::path base = home.appDir();
  for (const auto& d : {base, base / "tmp", base / "configs"}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  const std::vector<fs::path> stale = {
      base / "configs" / (std::string(kRealCoreProfileId) + ".tmp.json"),
      base / "configs" / (std::string(kRealCoreProfileId) + ".tmp.json.tmp-Ab12Cd"),
      base / "shared_preferences.json.tmp-x9Y8z7", base / "data" / ".clash.db.tmpQ1w2E3"};
  for (const auto& f : stale) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "partial";
  }

  const int ssPort = peers::freePort();
  peers::Process ssServer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k",
                           kPassword, "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(peers::waitFor([&] { return peers::canConnect(ssPort); }));
  base::testing::TempDir site;
  site.write("hello.txt", "hello through the node\n");
  peers::HttpServer web(site.path());

  const nlohmann::json profile = {
      {"log", {{"level", "info"}, {"output", "box.log"}}},
      {"outbounds",
       {{{"type", "shadowsocks"},
         {"tag", "node-1"},
         {"server", "127.0.0.1"},
         {"server_port", ssPort},
         {"method", "aes-128-gcm"},
         {"password", kPassword}}}},
      // The desktop's region policy sends what no rule names direct: the web server is named.
      {"route",
       {{"rules",
         {{{"ip_cidr", {"127.0.0.1/32"}}, {"port", {web.port()}}, {"outbound", "node-1"}}}},
        {"final", "node-1"}}}};
  const fs::path profileFile = base / "configs" / (std::string(kRealCoreProfileId) + ".json");
  std::ofstream(profileFile) << profile.dump();
  fs::permissions(profileFile, fs::perms::others_read, fs::perm_options::add);

  auto built = core::app_info::AppDirectories::build();
  ASSERT_TRUE(built) << built.error();
  const core::app_info::AppDirectoriesEntity dirs = *built;
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  // The profile store's database: it keeps subscription URLs with their tokens.
  core::database::AppDatabase database([&] { return dirs.baseDir; });
  EXPECT_TRUE(database.profileEntries().all().empty());

  SingboxConfigOption options = loopbackOptions(peers::freePort(), peers::freePort());
  const RealCoreRepository real(dirs, options);
  ASSERT_TRUE(real.initialised);
  const auto& repo = real.repo;

  auto wait = [](tk::Future<ConnectionResult<tk::Unit>> f) {
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }, std::chrono::seconds(60)));
    const auto& r = f.value();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()->toString());
    return r.has_value();
  };
  std::optional<ConnectionStatus> status;
  auto statusSub =
      repo->watchConnectionStatus().listen([&](const ConnectionStatus& s) { status = s; });
  auto fetch = [&](int port) {
    return peers::curl("-x socks5h://127.0.0.1:" + std::to_string(port) + " " +
                       web.url("/hello.txt"))
        .out;
  };

  ASSERT_TRUE(wait(repo->connect(kRealCoreProfileId, false)));
  EXPECT_TRUE(tk::runUntil([&] { return status == ConnectionStatus::connected(); }));
  EXPECT_EQ(fetch(options.mixedPort), "hello through the node\n");

  // The mixed port moves: a restart of the engine with the new options.
  const int oldPort = options.mixedPort;
  options.mixedPort = peers::freePort();
  ASSERT_TRUE(wait(repo->reconnect(kRealCoreProfileId, false)));
  EXPECT_EQ(fetch(options.mixedPort), "hello through the node\n");
  EXPECT_FALSE(peers::canConnect(oldPort));

  // The request went through the node: without it, nothing comes back.
  ssServer.stop();
  EXPECT_EQ(fetch(options.mixedPort), "");

  ASSERT_TRUE(wait(repo->disconnect()));
  EXPECT_FALSE(peers::canConnect(options.mixedPort));
  EXPECT_TRUE(tk::runUntil([&] { return status == ConnectionStatus::disconnected(); }));

  // Everything the app, the core and the engine keep is the owner's alone.
  std::set<std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    const auto perms = fs::symlink_status(e.path()).permissions() & fs::perms::all;
    const auto name = fs::relative(e.path(), base).string();
    seen.insert(name);
    if (e.is_directory()) {
      EXPECT_EQ(perms, fs::perms::owner_all) << name;
    } else {
      EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
    }
  }
  EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* kept : {"db.sqlite", "box.log", "data"}) EXPECT_TRUE(seen.count(kept)) << kept;
}

// A profile whose log section names no output logs to the file the logs page tails, and the page's
// repository (over the same core bridge) reads its lines with their time and level.
TEST(ConnectionRealCoreE2E, AProfileWithoutLogOutputShowsItsLinesOnTheLogsPage) {
  if (!haveProgram("ss-server")) GTEST_SKIP() << "ss-server missing";
  LoopbackCoreHome fixture;
  ASSERT_TRUE(fixture.serverUp());
  const auto& dirs = fixture.dirs;
  const int ssPort = fixture.ssPort;
  // Its log section names no output.
  nlohmann::json profile = connection::testing::loopbackShadowsocksProfile(ssPort, kPassword);
  profile["log"] = {{"level", "debug"}, {"timestamp", true}};
  std::ofstream(dirs.workingDir / "configs" / (std::string(kRealCoreProfileId) + ".json"))
      << profile.dump();

  SingboxConfigOption options = loopbackOptions(peers::freePort(), peers::freePort());
  const RealCoreRepository real(dirs, options);
  ASSERT_TRUE(real.initialised);
  const ConnectionRepositoryDeps& deps = real.deps;
  ASSERT_NO_FATAL_FAILURE(real.connect());

  // What the logs page shows: the repository over the working directory the app gives it.
  log::LogRepositoryImpl logs(deps.singboxService, log::LogPathResolver(dirs.workingDir));
  std::vector<log::LogEntity> entries;
  auto sub =
      logs.watchLogs().listen([&](const core::model::Either<std::vector<log::LogEntity>>& d) {
        if (d) entries = *d;
      });
  EXPECT_TRUE(tk::runUntil([&] { return !entries.empty(); }, std::chrono::seconds(10)))
      << "no engine lines in " << log::LogPathResolver(dirs.workingDir).coreFile();
  for (const auto& e : entries) {
    EXPECT_TRUE(e.level.has_value()) << e.toString();
    EXPECT_TRUE(e.time.has_value()) << e.toString();
    EXPECT_FALSE(e.message.empty()) << e.toString();
  }
  real.disconnect();
}

// A profile with a server the engine cannot run: the start leaves it out, and the repository
// reads from the engine's log how many servers were left out and the first one's reason.
TEST(ConnectionRealCoreE2E, TheServersAStartLeavesOutAreReadFromTheEngineLog) {
  if (!haveProgram("ss-server")) GTEST_SKIP() << "ss-server missing";
  LoopbackCoreHome fixture;
  ASSERT_TRUE(fixture.serverUp());
  const auto& dirs = fixture.dirs;
  const int ssPort = fixture.ssPort;
  nlohmann::json profile = connection::testing::loopbackShadowsocksProfile(ssPort, kPassword);
  profile["outbounds"].push_back({{"type", "vmess"},
                                  {"tag", "node-2"},
                                  {"server", "127.0.0.1"},
                                  {"server_port", ssPort},
                                  {"uuid", "b224ed75-fc6d-4402-a80d-6eba69fd5fe0"},
                                  {"security", "zero"}});
  std::ofstream(dirs.workingDir / "configs" / (std::string(kRealCoreProfileId) + ".json"))
      << profile.dump();

  SingboxConfigOption options = loopbackOptions(peers::freePort(), peers::freePort());
  const RealCoreRepository real(dirs, options);
  ASSERT_TRUE(real.initialised);
  const auto& repo = real.repo;
  std::optional<LeftOutServers> leftOut;
  auto sub = repo->watchLeftOutServers().listen([&](const std::optional<LeftOutServers>& s) {
    if (s) leftOut = s;
  });
  ASSERT_NO_FATAL_FAILURE(real.connect());
  EXPECT_TRUE(tk::runUntil([&] { return leftOut.has_value(); }, std::chrono::seconds(10)));
  if (leftOut) {
    EXPECT_EQ(leftOut->count, 1u);
    EXPECT_EQ(leftOut->firstReason.rfind("node-2: ", 0), 0u) << leftOut->firstReason;
    EXPECT_NE(leftOut->firstReason.find("security \"zero\""), std::string::npos)
        << leftOut->firstReason;
  }
  real.disconnect();
}

// A Clash subscription imported through the core (on the way that converts content, which the
// command line takes): the proxy the converter cannot carry and the server the engine's start
// leaves out are both in the start's log, the import's first, and the window's reading of the
// log counts both.
TEST(ConnectionRealCoreE2E, TheProxiesAClashImportLeftOutAreCountedWithTheStartsOwn) {
  if (!haveProgram("ss-server")) GTEST_SKIP() << "ss-server missing";
  LoopbackCoreHome fixture;
  ASSERT_TRUE(fixture.serverUp());
  const auto& dirs = fixture.dirs;
  const std::string port = std::to_string(fixture.ssPort);
  const auto staged = dirs.tempDir / "subscription.yaml";
  const std::string server = "server: 127.0.0.1, port: " + port;
  std::ofstream(staged) << "proxies:\n"
                        << "  - {name: node-1, type: ss, " << server
                        << ", cipher: aes-128-gcm, password: " << kPassword << "}\n"
                        << "  - {name: snell-node, type: snell, " << server << ", psk: p}\n"
                        << "  - {name: node-3, type: vmess, " << server
                        << ", uuid: b224ed75-fc6d-4402-a80d-6eba69fd5fe0, cipher: zero}\n";
  const auto stored = dirs.workingDir / "configs" / (std::string(kRealCoreProfileId) + ".json");

  SingboxConfigOption options = loopbackOptions(peers::freePort(), peers::freePort());
  options.executeConfigAsIs = false;
  options.logLevel = core::model::LogLevel::info;
  const RealCoreRepository real(dirs, options);
  ASSERT_TRUE(real.initialised);
  auto setUp = real.repo->setup();
  ASSERT_TRUE(tk::runUntil([&] { return setUp.isReady(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(setUp.value().has_value()) << setUp.value().error()->toString();
  auto optionsSent = real.deps.singboxService->changeOptions(options.toJson())();
  ASSERT_TRUE(tk::runUntil([&] { return optionsSent.isReady(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(optionsSent.value().has_value()) << optionsSent.value().error();
  auto imported =
      real.deps.singboxService->validateConfigByPath(stored.string(), staged.string(), false)();
  ASSERT_TRUE(tk::runUntil([&] { return imported.isReady(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(imported.value().has_value()) << imported.value().error();

  ASSERT_NO_FATAL_FAILURE(real.connect());
  // The converting way's builder logs to data/box.log under the working directory.
  std::vector<std::string> lines;
  std::optional<LeftOutServers> leftOut;
  EXPECT_TRUE(peers::waitFor([&] {
    std::ifstream in(dirs.workingDir / "data" / "box.log");
    lines.clear();
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    leftOut = leftOutServersOfRunningInstance(lines);
    return leftOut.has_value();
  })) << ::testing::PrintToString(lines);
  if (leftOut) {
    EXPECT_EQ(leftOut->count, 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(leftOut->firstReason, "snell-node: unsupported proxy type \"snell\"");
  }
  real.disconnect();
}

// The core's settings table damaged between two runs (its MANIFEST overwritten): the first
// connect of the next run names the damaged table and where it was kept, the next connect works
// on a fresh table, and the kept copy stays beside it.
TEST(ConnectionRealCoreE2E, ADamagedSettingsTableCostsOneConnectThatSaysWhatWasKeptWhere) {
  if (!haveProgram("ss-server")) GTEST_SKIP() << "ss-server missing";
  namespace fs = std::filesystem;
  LoopbackCoreHome fixture;
  ASSERT_TRUE(fixture.serverUp());
  const auto& dirs = fixture.dirs;
  std::ofstream(dirs.workingDir / "configs" / (std::string(kRealCoreProfileId) + ".json"))
      << connection::testing::loopbackShadowsocksProfile(fixture.ssPort, kPassword).dump();
  SingboxConfigOption options = loopbackOptions(peers::freePort(), peers::freePort());
  const fs::path data = dirs.workingDir / "data";
  {
    const RealCoreRepository first(dirs, options);
    ASSERT_TRUE(first.initialised);
    ASSERT_NO_FATAL_FAILURE(first.connect());
    first.disconnect();
  }
  for (const auto& e : fs::directory_iterator(data / "AppSettings.db")) {
    if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      std::ofstream(e.path(), std::ios::trunc) << std::string(64, '\x5a');
    }
  }

  const RealCoreRepository next(dirs, options);  // the next run's connection
  ASSERT_TRUE(next.initialised);
  auto refused = next.repo->connect(kRealCoreProfileId, false);
  ASSERT_TRUE(tk::runUntil([&] { return refused.isReady(); }, std::chrono::seconds(60)));
  ASSERT_FALSE(refused.value().has_value());
  const std::string told = refused.value().error()->toString();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().rfind("AppSettings.db.damaged-", 0) == 0)
      kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u) << told;
  EXPECT_NE(told.find((data / "AppSettings.db").string() + " was damaged (Corruption: "),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("It is kept as " + kept[0].string()), std::string::npos) << told;
  EXPECT_NE(told.find("Connect again"), std::string::npos) << told;

  ASSERT_NO_FATAL_FAILURE(next.connect());
  next.disconnect();
  EXPECT_TRUE(fs::is_directory(kept[0])) << "the damaged table stays for the user";
}

}  // namespace
}  // namespace app::features::connection
