#include "app/features/profile/data/profile_repository.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "base/testing/test_http_server.h"
#include "app/core/testing/test_support.h"
#include "app/features/profile/testing/profile_test_store.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"

extern char** environ;

namespace app::features::profile {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using core::testing::readFile;
using testing::await;
using testing::callNames;
using testing::engineJson;
using testing::freshFakeCore;
using testing::kAgent;
using testing::refusal;
using testing::Snapshot;
using testing::subHeaders;
namespace fs = std::filesystem;

class ProfileRepositoryTest : public ::testing::Test, public testing::ProfileTestStore {};

TEST_F(ProfileRepositoryTest, AddsFromALoopbackUrlWithItsHeadersAndThePrivateFile) {
  server.requireUserAgent(kAgent);
  ProfileEntry row = addServed("/sub", "My Sub", true);
  EXPECT_EQ(row.name, "My Sub");
  EXPECT_TRUE(row.active);
  EXPECT_EQ(row.updateInterval, std::chrono::hours(6));
  EXPECT_EQ(row.upload, 10);
  EXPECT_EQ(row.total, 1000);
  EXPECT_EQ(row.supportUrl, "https://support.example/help");
  EXPECT_EQ(readFile(fileOf(row.id)), engineJson("My Sub"));
  EXPECT_EQ(fs::status(fileOf(row.id)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(configs()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(configs() / (row.id + ".tmp.json")));
  // The options reach the core before the parse.
  EXPECT_EQ(callNames(fake), (std::vector<std::string>{"changeCoreSettings", "parseConfig"}));

  // With the Xray preference the download names itself as that client.
  options["use-xray-core-when-possible"] = true;
  server.requireUserAgent(kXrayUserAgent);
  server.set("/x", TestReply::ok(engineJson("x"), subHeaders("X")));
  EXPECT_TRUE(await(repo.addByUrl(server.url("/x"), false)));
}

TEST_F(ProfileRepositoryTest, AddByUrlFindsTheSameSubscriptionOnlyByItsWholeUrl) {
  ProfileEntry abc = addServed("/sub?token=abc", "ABC");
  // Another token that is contained in the first one is another subscription.
  ProfileEntry a = addServed("/sub?token=a", "A");
  EXPECT_NE(a.id, abc.id);
  EXPECT_EQ(database.profileEntries().all().size(), 2u);

  // The same URL with blanks around it refreshes the existing profile and activates it.
  server.set("/sub", TestReply::ok(engineJson("ABC2"), subHeaders("Renamed")));
  ASSERT_TRUE(await(repo.addByUrl("  " + server.url("/sub?token=abc") + " ", true)));
  EXPECT_EQ(database.profileEntries().all().size(), 2u);
  auto refreshed = dao.getById(abc.id);
  EXPECT_TRUE(refreshed->active);
  EXPECT_EQ(refreshed->name, "ABC") << "a refresh keeps the name";
  EXPECT_EQ(readFile(fileOf(abc.id)), engineJson("ABC2"));
}

TEST_F(ProfileRepositoryTest, OnlyACoreRefusalPutsThePlaceholderInPlace) {
  EXPECT_EQ(kNoNodesPlaceholderConfig.size(), 125u);
  ProfileEntry row = addServed("/sub", "Sub");
  ASSERT_TRUE(row.upload);

  // A profile in either format that the core finds no usable server in.
  fake.reply("parseConfig", refusal("outbounds: no usable node"));
  server.set("/sub", TestReply::ok("proxies: []\n", subHeaders("Changed")));
  auto updated = await(repo.updateSubscription(*toEntity(row).remote()));
  ASSERT_FALSE(updated);
  auto* invalid = dynamic_cast<const ProfileInvalidConfigFailure*>(updated.error().get());
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->message(), "outbounds: no usable node");
  auto after = *dao.getById(row.id);
  EXPECT_EQ(after.name, row.name);
  EXPECT_EQ(after.url, row.url);
  EXPECT_FALSE(after.upload || after.download || after.total || after.expire || after.supportUrl ||
               after.testUrl);
  EXPECT_EQ(readFile(fileOf(row.id)), kNoNodesPlaceholderConfig);

  // A new subscription that is refused is not inserted; its drawn id's file is the placeholder.
  server.set("/new", TestReply::ok("// none\n{\"outbounds\": []}", subHeaders("New")));
  EXPECT_FALSE(await(repo.addByUrl(server.url("/new"), false)));
  EXPECT_EQ(database.profileEntries().all().size(), 1u);
  EXPECT_EQ(snapshot().files.size(), 2u);
}

TEST_F(ProfileRepositoryTest, ABodyThatIsNoProfileFailsTheUpdateAndKeepsTheStoredProfile) {
  ProfileEntry row = addServed("/sub", "Sub", true);
  const RemoteProfileEntity profile = *toEntity(row).remote();
  const Snapshot before = snapshot();
  struct Case {
    const char* body;
    const char* reason;
  };
  const Case cases[] = {
      {"", "an empty body"},
      {" \r\n\t\n", "an empty body"},
      {"<!DOCTYPE html>\n<html><head><title>502</title></head><body>down</body></html>",
       "an HTML page"},
      {"  <html>proxies: none</html>", "an HTML page"},
      {"Service temporarily unavailable", "text that is neither JSON nor Clash YAML"},
      {"{\"outbounds\": [", "JSON that does not parse"},
  };
  for (const auto& c : cases) {
    fake.reset();
    server.set("/sub", TestReply::ok(c.body, subHeaders("Changed")));
    auto updated = await(repo.updateSubscription(profile));
    ASSERT_FALSE(updated) << c.reason;
    auto* failure = dynamic_cast<const ProfileNotAProfileFailure*>(updated.error().get());
    ASSERT_TRUE(failure) << c.reason;
    EXPECT_EQ(failure->reason(), c.reason);
    EXPECT_EQ(snapshot(), before) << c.reason << ": file and row stay as they were";
    EXPECT_EQ(callNames(fake), std::vector<std::string>{}) << "the core is not asked";
  }
  // A new subscription that answers a page adds neither a row nor a file.
  server.set("/new", TestReply::ok("<html></html>", subHeaders("New")));
  EXPECT_FALSE(await(repo.addByUrl(server.url("/new"), false)));
  EXPECT_EQ(snapshot(), before);
}

// What the core reads as a JSON profile is one for the check too: header comment lines before it,
// other comments, anything after its first value. So is a Clash document whose servers are only
// in providers, which the core refuses saying so.
TEST_F(ProfileRepositoryTest, BodiesTheCoreReadsAsProfilesReachTheCore) {
  ProfileEntry row = addServed("/sub", "Sub", true);
  const RemoteProfileEntity profile = *toEntity(row).remote();
  for (const char* body :
       {"#profile-title: Renamed\n#profile-update-interval: 12\n{\"outbounds\": []}",
        "{\"outbounds\": []}\n<!-- served by cache -->", "/* note */ [ ] // end",
        "mode: rule\nproxy-providers:\n  p: {type: http, url: https://h.example/p, path: ./p}\n"}) {
    fake.reset();
    server.set("/sub", TestReply::ok(body, subHeaders("Changed")));
    auto updated = await(repo.updateSubscription(profile));
    EXPECT_TRUE(updated) << body;
    EXPECT_FALSE(callNames(fake).empty()) << body << ": the core judges it";
  }
}

// A folder where the configuration belongs: the update fails with the file system's own words,
// which every presentation of the failure carries, and the folder is left for the user to move.
TEST_F(ProfileRepositoryTest, AFolderInPlaceOfTheConfigurationIsTheUpdatesStatedCause) {
  ProfileEntry row = addServed("/sub", "Sub", true);
  fs::remove(fileOf(row.id));
  fs::create_directory(fileOf(row.id));
  auto updated = await(repo.updateSubscription(*toEntity(row).remote()));
  ASSERT_FALSE(updated);
  core::model::Translations t;
  const std::string shown = core::model::ErrorPresenter(t).presentShortError(*updated.error());
  EXPECT_NE(shown.find("Is a directory"), std::string::npos) << shown;
  EXPECT_NE(shown.find(fileOf(row.id).string()), std::string::npos) << shown;
  EXPECT_TRUE(fs::is_directory(fileOf(row.id)));
}

TEST_F(ProfileRepositoryTest, UnexpectedFailuresChangeNothingStored) {
  ProfileEntry row = addServed("/sub", "Sub", true);
  RemoteProfileEntity profile = *toEntity(row).remote();
  Snapshot before = snapshot();
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  bool coreMissing = false;
  const Case cases[] = {
      {"missing core library", [&] { coreMissing = true; }},
      {"HTTP 404",
       [&] {
         server.set("/sub", TestReply{404, {}, "gone"});
       }},
      {"malformed interval",
       [&] {
         auto h = subHeaders("Sub");
         h[2].second = "six";
         server.set("/sub", TestReply::ok(engineJson("new"), h));
       }},
      {"unreachable server", [&] { profile.url = "http://127.0.0.1:1/sub"; }},
  };
  for (auto& c : cases) {
    server.set("/sub", TestReply::ok(engineJson("new"), subHeaders("Sub")));
    coreMissing = false;
    profile.url = *row.url;
    c.arrange();
    auto r = awaitPastRetries((coreMissing ? missingCoreRepo : repo).updateSubscription(profile));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(dynamic_cast<const ProfileUnexpectedFailure*>(r.error().get())) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // Adding in the same situations stores nothing either.
  server.set("/other", TestReply::ok(engineJson("o"), subHeaders("O")));
  EXPECT_FALSE(await(missingCoreRepo.addByUrl(server.url("/other"), true)));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ProfileRepositoryTest, AnUpdateKeepsTheActiveSwitchMadeWhileItDownloaded) {
  ProfileEntry a = addServed("/a", "A", true);
  ProfileEntry b = addServed("/b", "B", false);
  ASSERT_TRUE(dao.getById(a.id)->active);

  fake.hold("parseConfig");
  auto running = repo.updateSubscription(*toEntity(a).remote());
  ASSERT_TRUE(tk::runUntil([&] { return fake.waiting("parseConfig") == 1; }));
  ASSERT_TRUE(await(repo.setAsActive(b.id)));
  fake.release("parseConfig");
  ASSERT_TRUE(await(running));
  EXPECT_FALSE(dao.getById(a.id)->active);
  EXPECT_TRUE(dao.getById(b.id)->active);

  // A second update of the same profile while the first runs is told so and starts no download;
  // the first ends as it would have.
  const std::size_t downloads = server.requests("/a").size();
  fake.hold("parseConfig");
  running = repo.updateSubscription(*toEntity(a).remote());
  ASSERT_TRUE(tk::runUntil([&] { return fake.waiting("parseConfig") == 1; }));
  auto second = await(repo.updateSubscription(*toEntity(a).remote()));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error()->equals(*updateRunningFailure()));
  EXPECT_EQ(server.requests("/a").size(), downloads + 1);
  fake.release("parseConfig");
  ASSERT_TRUE(await(running));
  EXPECT_TRUE(await(repo.updateSubscription(*toEntity(a).remote()))) << "the mark is gone";

  // A profile deleted during its update stays deleted, file included.
  fake.hold("parseConfig");
  running = repo.updateSubscription(*toEntity(*dao.getById(b.id)).remote());
  ASSERT_TRUE(tk::runUntil([&] { return fake.waiting("parseConfig") == 1; }));
  ASSERT_TRUE(await(repo.deleteById(b.id)));
  fake.release("parseConfig");
  EXPECT_FALSE(await(running));
  EXPECT_FALSE(dao.getById(b.id));
  EXPECT_FALSE(fs::exists(fileOf(b.id)));
}

TEST_F(ProfileRepositoryTest, ActivationAndDeletion) {
  ProfileEntry a = addServed("/a", "A", true);
  auto unknown = await(repo.setAsActive(newProfileId()));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(dynamic_cast<const ProfileNotFoundFailure*>(unknown.error().get()));
  EXPECT_TRUE(dao.getById(a.id)->active) << "an unknown id clears no flag";

  fs::remove(fileOf(a.id));
  EXPECT_TRUE(await(repo.deleteById(a.id)));
  EXPECT_FALSE(dao.getById(a.id));
  EXPECT_NE(logText().find("was already missing"), std::string::npos);
}

TEST_F(ProfileRepositoryTest, PastedContentIsValidatedBeforeItIsStored) {
  ASSERT_TRUE(await(repo.addByContent(engineJson("local"), true, "Pasted")));
  auto rows = database.profileEntries().all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, core::database::ProfileType::local);
  EXPECT_EQ(rows[0].name, "Pasted");
  EXPECT_EQ(readFile(fileOf(rows[0].id)), engineJson("local"));

  fake.reply("parseConfig", refusal("unknown field"));
  Snapshot before = snapshot();
  auto edited = await(repo.updateContent(rows[0].id, "{broken"));
  ASSERT_FALSE(edited);
  EXPECT_TRUE(dynamic_cast<const ProfileInvalidConfigFailure*>(edited.error().get()));
  EXPECT_FALSE(await(repo.addByContent("{broken", false, "Other")));
  EXPECT_EQ(snapshot(), before) << "refused content keeps the previous file and adds no row";

  const std::string full = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  fake.reply("generateConfig",
             nlohmann::json{{"data", {{"config_content", full}}}, {"ok", true}}.dump());
  auto generated = await(repo.generateConfig(rows[0].id));
  ASSERT_TRUE(generated);
  EXPECT_EQ(*generated, full);
}

// A subscription server of the test's own sends its body one byte a second, so no pause grows
// long: the download's overall deadline (on the client's clock, moved by the test) ends the
// update, the user is told it timed out and after how long, and the stored profile stays.
TEST_F(ProfileRepositoryTest, ATrickledUpdateEndsAtTheDownloadDeadlineAndIsTold) {
  ProfileEntry row = addServed("/sub", "Sub", true);
  const RemoteProfileEntity profile = *toEntity(row).remote();
  const Snapshot before = snapshot();
  TestReply slow = TestReply::ok(engineJson("Changed"), subHeaders("Changed"));
  slow.chunkBytes = 1;
  slow.chunkPause = 1s;  // the peer's pace; the deadline runs on the test's clock
  server.set("/sub", slow);
  const auto asked = server.count("/sub");
  auto updating = repo.updateSubscription(profile);
  ASSERT_TRUE(tk::runUntil([&] { return server.count("/sub") > asked; }));
  httpClock.advance(core::http_client::kDownloadDeadline + 1s);
  auto updated = awaitPastRetries(updating);
  ASSERT_FALSE(updated);
  const core::localization::Translations english;
  const auto shown = core::model::ErrorPresenter(english).errorToPair(*updated.error());
  EXPECT_EQ(shown.type, "Connection Timeout") << updated.error()->toString();
  EXPECT_EQ(shown.message.value_or(""), "the transfer did not finish within 180 s and was stopped");
  EXPECT_EQ(server.count("/sub"), asked + 1) << "the deadline ends the update without a retry";
  EXPECT_EQ(snapshot(), before) << "file and row stay as they were";
}

TEST_F(ProfileRepositoryTest, CancelledDownloadsLeaveNoStagingFile) {
  server.set("/hang", TestReply{.hang = true});
  tk::CancelToken cancel;
  auto adding = repo.addByUrl(server.url("/hang"), false, cancel);
  ASSERT_TRUE(tk::runUntil([&] { return server.count("/hang") == 1; }));
  cancel.cancel();
  EXPECT_FALSE(await(adding));
  EXPECT_TRUE(snapshot().files.empty());
  EXPECT_TRUE(database.profileEntries().all().empty());
}

TEST_F(ProfileRepositoryTest, SubscriptionSecretsNeverReachTheLog) {
  server.set("/s", TestReply{404, {}, ""});
  EXPECT_FALSE(await(repo.addByUrl(
      "http://user:pw-secret@127.0.0.1:" + std::to_string(server.port()) + "/s?token=tk-secret",
      false)));
  addServed("/t?token=tk-secret", "T");
  EXPECT_NE(logText().find("error adding profile by url"), std::string::npos);
  EXPECT_EQ(logText().find("secret"), std::string::npos) << logText();
  EXPECT_EQ(maskUrl("https://u:p@h.example:8443/p/s?token=x#frag"),
            "https://***@h.example:8443/p/s?***");
}

// Kill safety: a child process updates a profile and is killed between the download and the row
// write; the parent then finds the old row and a whole file, old or new.
constexpr char kKillDirVar[] = "VEX_PROFILE_KILL_DIR";
constexpr char kKillUrlVar[] = "VEX_PROFILE_KILL_URL";
constexpr char kKillIdVar[] = "VEX_PROFILE_KILL_ID";

TEST(ProfileUpdateKill, ChildRun) {
  const char* dir = std::getenv(kKillDirVar);
  if (!dir) GTEST_SKIP() << "run by ProfileUpdateKill.KilledMidUpdateLeavesOldOrNew";
  fs::path appDir = fs::path(dir) / "app.vexlane.com";
  core::database::AppDatabase database([appDir] { return appDir; });
  ProfileDao dao(database);
  // Killed while the core holds its answer, after the file and before the row write.
  auto& fake = freshFakeCore();
  fake.hold("parseConfig:written");
  auto core = ::app::singbox::testing::bridgeOver(::base::testing::built(VEX_FAKE_CORE_LIBRARY));
  ASSERT_TRUE(testing::settled(core->init()));
  core::http_client::DioHttpClient http(5s, kAgent);
  ProfileRepositoryImpl repo(
      dao, ProfilePathResolver(appDir), core,
      [] { return tk::makeValueFuture(nlohmann::ordered_json::object()); }, http);
  auto row = dao.getById(std::getenv(kKillIdVar));
  ASSERT_TRUE(row);
  auto profile = *toEntity(*row).remote();
  profile.url = std::getenv(kKillUrlVar);
  await(repo.updateSubscription(profile));
}

TEST(ProfileUpdateKill, KilledMidUpdateLeavesOldOrNew) {
  core::testing::TempDataHome home;
  fs::path appDir = home.appDir();
  TestHttpServer server;
  std::string newContent = engineJson(std::string(64 * 1024, 'n'));
  const std::string oldContent = engineJson("old");
  std::string id = newProfileId();
  core::database::ProfileEntry before;
  {
    core::database::AppDatabase database([appDir] { return appDir; });
    ProfileDao dao(database);
    RemoteProfileEntity p{id, true, "Old", server.url("/sub"), localNow()};
    p.subInfo = SubscriptionInfo{1, 2, 3, localNow()};
    dao.insert(toEntry(p));
    before = *dao.getById(id);
    writeFileAtomically(appDir / "configs" / (id + ".json"), oldContent);
  }
  struct Case {
    const char* when;
    TestReply reply;
    std::function<bool()> reached;
  };
  TestReply slow = TestReply::ok(newContent, subHeaders("New"));
  slow.chunkBytes = 1024;
  slow.chunkPause = 50ms;
  const Case cases[] = {
      {"while the body arrives", slow, [&] { return server.count("/sub") >= 1; }},
      {"after the file, before the row", TestReply::ok(newContent, subHeaders("New")),
       [&] { return readFile(appDir / "configs" / (id + ".json")) == newContent; }},
  };
  for (auto& c : cases) {
    server.set("/sub", c.reply);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=ProfileUpdateKill.ChildRun";
    std::vector<std::string> env;
    // The child runs one case of this program: the shard variables of the parent's run would
    // make it pick its share of the filter instead, which may be nothing.
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("GTEST_SHARD_") ||
          std::string_view(*e).starts_with("GTEST_TOTAL_SHARDS="))
        continue;
      env.emplace_back(*e);
    }
    env.push_back(std::string(kKillDirVar) + "=" + home.path().string());
    env.push_back(std::string(kKillUrlVar) + "=" + server.url("/sub"));
    env.push_back(std::string(kKillIdVar) + "=" + id);
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!c.reached() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);  // polling a condition, not timing anything
    }
    ASSERT_TRUE(c.reached()) << c.when;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    core::database::AppDatabase database([appDir] { return appDir; });
    ProfileDao dao(database);
    EXPECT_EQ(dao.getById(id), before) << c.when;
    std::string file = readFile(appDir / "configs" / (id + ".json"));
    EXPECT_TRUE(file == oldContent || file == newContent) << c.when << ": " << file.size();
  }
}

// A repository over the real core, set up in `dir` with the given core options (loopback peers).
struct RealCoreRepository {
  RealCoreRepository(const fs::path& dir, nlohmann::ordered_json options)
      : core(::app::singbox::testing::bridgeOver("tarnwick-core.so")),
        dirs{dir, dir / "tmp", dir / "work"},
        database([dir] { return dir / "db"; }),
        dao(database),
        http(5s, kAgent),
        repo(
            dao, ProfilePathResolver(dirs.workingDir), core,
            [options] { return tk::makeValueFuture(options); }, http) {}

  // Initialises the core and the repository; false (with the failure reported) when either fails.
  bool start() {
    EXPECT_TRUE(testing::settled(core->init()));
    fs::create_directories(dirs.tempDir);
    fs::create_directories(dirs.workingDir);
    auto setup = await(core->setup(dirs, false)());
    EXPECT_TRUE(setup) << setup.error();
    return setup && bool(await(repo.init()));
  }

  std::shared_ptr<singbox::SingboxService> core;
  const core::app_info::AppDirectoriesEntity dirs;
  core::database::AppDatabase database;
  ProfileDao dao;
  core::http_client::DioHttpClient http;
  ProfileRepositoryImpl repo;
};

// The real core checks and writes pasted profiles: two are added by content and one is made active.
TEST(ProfileRepositoryRealCore, AddsTwoProfilesByContentAndActivatesOne) {
  ::app::core::testing::inChild([](const fs::path& dir) {
    auto logs = core::testing::recordLogs();
    RealCoreRepository real(dir, ::app::singbox::testing::loopbackOptions());
    ASSERT_TRUE(real.start());
    auto& dirs = real.dirs;
    auto& database = real.database;
    auto& dao = real.dao;
    auto& repo = real.repo;

    auto socks = [](int port) {
      return R"({"outbounds":[{"type":"socks","tag":"local","server":"127.0.0.1","server_port":)" +
             std::to_string(port) + "}]}";
    };
    for (auto [name, port] : {std::pair{"First", 1080}, std::pair{"Second", 1081}}) {
      auto added = await(repo.addByContent(socks(port), false, name));
      ASSERT_TRUE(added) << added.error()->toString();
    }
    auto second = dao.getByName("Second");
    ASSERT_TRUE(second);
    ASSERT_TRUE(await(repo.setAsActive(second->id)));

    auto rows = database.profileEntries().all();
    ASSERT_EQ(rows.size(), 2u);
    for (auto& row : rows) {
      EXPECT_EQ(row.active, row.name == "Second") << row.name;
      std::string file = readFile(dirs.workingDir / "configs" / (row.id + ".json"));
      EXPECT_NE(file.find(row.name == "Second" ? "1081" : "1080"), std::string::npos) << file;
    }
    auto generated = await(repo.generateConfig(second->id));
    ASSERT_TRUE(generated) << generated.error()->toString();
    EXPECT_TRUE(nlohmann::json::parse(*generated).contains("outbounds"));

    // Content the core refuses adds nothing.
    EXPECT_FALSE(await(repo.addByContent("not a profile", false, "Broken")));
    EXPECT_EQ(database.profileEntries().all().size(), 2u);
  });
}

// A Clash profile pasted through the real core's converting way: the core writes the note of the
// proxy it left out beside the configuration, and deleting the profile takes both away.
TEST(ProfileRepositoryRealCore, DeletingAProfileRemovesTheNoteOfItsImport) {
  ::app::core::testing::inChild([](const fs::path& dir) {
    auto logs = core::testing::recordLogs();
    auto options = ::app::singbox::testing::loopbackOptions();
    options["execute-config-as-is"] = false;
    RealCoreRepository real(dir, options);
    ASSERT_TRUE(real.start());
    auto& dirs = real.dirs;
    auto& dao = real.dao;
    auto& repo = real.repo;

    const std::string clash =
        "proxies:\n"
        "  - {name: kept, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
        "password: p}\n"
        "  - {name: dropped, type: snell, server: 127.0.0.1, port: 8389, psk: p}\n";
    auto added = await(repo.addByContent(clash, false, "Clash"));
    ASSERT_TRUE(added) << added.error()->toString();
    auto row = dao.getByName("Clash");
    ASSERT_TRUE(row);
    const fs::path config = dirs.workingDir / "configs" / (row->id + ".json");
    const fs::path note = dirs.workingDir / "configs" / (row->id + ".json.left-out");
    ASSERT_TRUE(fs::exists(config));
    ASSERT_TRUE(fs::exists(note)) << "the core names the left-out proxy beside the configuration";
    EXPECT_NE(readFile(note).find("dropped"), std::string::npos) << readFile(note);

    ASSERT_TRUE(await(repo.deleteById(row->id)));
    EXPECT_FALSE(dao.getById(row->id));
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(note));
  });
}

}  // namespace
}  // namespace app::features::profile
