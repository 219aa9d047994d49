/*
 * Checks seeding, legacy copies and the remote refresh with real files in temporary directories.
 * Seeding tests call the whole local setup repeatedly and compare the results with the packaged
 * assets, changing files or profiles between the calls. Refresh tests run the manager against a
 * local HTTP server whose paths stand for the mirrors, with a virtual clock that moves only when
 * told, so a hanging mirror costs no real waiting. The recorded log then shows which mirrors were
 * skipped, used or refused.
 */
#include "app/features/connection/data/rule_set_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/test_http_server.h"
#include "app/core/testing/test_support.h"
#include "app/features/connection/data/local_rule_set_seeding.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "base/testing/temp_dir.h"

namespace app::features::connection {
namespace {

namespace fs = std::filesystem;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using core::testing::builtAssets;
using core::testing::readFile;
using core::testing::writeFile;

std::string asset(const std::string& key) { return builtAssets().loadBytes(key); }

// The order follows the fields of RuleSetMirrors, and each address ends with a slash because the
// file name is appended directly.
RuleSetMirrors mirrorsAt(const TestHttpServer& server) {
  return {server.url("/ip-cdn/"), server.url("/ip-raw/"), server.url("/site-cdn/"),
          server.url("/site-raw/")};
}

TEST(RuleSetDefinitionsTest, SevenRowsWithTheirTwoMirrors) {
  // Four different hosts show which pair a row takes: row 0 is a geoip row and uses a and b, row 4
  // is a geosite row and uses c and d.
  const auto rows = ruleSetDefinitions({"https://a/", "https://b/", "https://c/", "https://d/"});
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0],
            (RuleSetDefinition{
                "geoip-cn", "geoip-cn.srs", {"https://a/geoip-cn.srs", "https://b/geoip-cn.srs"}}));
  EXPECT_EQ(rows[4].name, "geosite-geolocation-!cn");
  EXPECT_EQ(rows[4].mirrors, (std::vector<std::string>{"https://c/geosite-geolocation-!cn.srs",
                                                       "https://d/geosite-geolocation-!cn.srs"}));
  EXPECT_EQ(rows[6].fileName, "geosite-bilibili.srs");
}

// Each test gets its own directory, and calling seed() again plays the part of a later setup on
// the same files.
class RuleSetSeedingTest : public ::testing::Test {
 protected:
  fs::path work() const { return dir_.path() / "work"; }
  fs::path configs() const { return work() / "configs"; }
  void seed() { seedLocalRuleSets(manager_, builtAssets(), work(), configs()); }

  base::testing::TempDir dir_;
  // Seeding downloads nothing, so the mirror addresses only fill the definitions here.
  RuleSetManager manager_{ruleSetDefinitions({"http://127.0.0.1:9/", "", "", ""}), builtAssets()};
};

TEST_F(RuleSetSeedingTest, AFreshDirectoryReceivesEveryFileAndASecondSetupWritesNothing) {
  seed();
  for (const auto& row : manager_.definitions()) {
    EXPECT_EQ(readFile(work() / "rule-set" / row.fileName),
              asset("assets/core/rule-set/" + row.fileName))
        << row.name;
  }
  EXPECT_EQ(readFile(work() / "rule-set/country/geoip-cn.srs"), asset("assets/core/geoip-cn.srs"));
  EXPECT_EQ(readFile(work() / "rule-set/country/geosite-cn.srs"),
            asset("assets/core/geosite-cn.srs"));
  // No profile names a legacy path, so not even the directory for the copies is made.
  EXPECT_FALSE(fs::exists(work() / "country"));

  const auto before = fs::last_write_time(work() / "rule-set/geosite-cn.srs");
  const auto inode = fs::hard_link_count(work() / "rule-set/geosite-cn.srs");
  // Setting the time back an hour makes a rewrite visible, however soon the second setup follows
  // the first.
  fs::last_write_time(work() / "rule-set/geosite-cn.srs", before - std::chrono::hours(1));
  seed();
  EXPECT_EQ(fs::last_write_time(work() / "rule-set/geosite-cn.srs"),
            before - std::chrono::hours(1));
  EXPECT_EQ(fs::hard_link_count(work() / "rule-set/geosite-cn.srs"), inode);
}

TEST_F(RuleSetSeedingTest, AChangedFileIsPutBackWhateverItsLength) {
  seed();
  const fs::path file = work() / "rule-set/geosite-netease.srs";
  const std::string packaged = readFile(file);
  // The three variants are one byte shorter, one byte longer and of equal length; the last is
  // noticed only by comparing contents.
  for (std::string changed : {packaged.substr(0, packaged.size() - 1), packaged + "x",
                              std::string(packaged.size(), 'x')}) {
    writeFile(file, changed);
    seed();
    EXPECT_EQ(readFile(file), packaged) << changed.size();
  }
}

TEST_F(RuleSetSeedingTest, LegacyCopiesLiveWhileAProfileNamesThem) {
  const fs::path profile = configs() / "11111111-2222-4333-8444-555555555555.json";
  // The two paths set countryGeoip and rootGeosite, so exactly two of the four possible copies
  // should appear.
  writeFile(profile, R"({"route":{"rule_set":[{"path":"./country/geoip-cn.srs"},)"
                     R"({"path":"geosite-cn.srs"}]}})");
  seed();
  EXPECT_EQ(readFile(work() / "country/geoip-cn.srs"), asset("assets/core/geoip-cn.srs"));
  EXPECT_EQ(readFile(work() / "geosite-cn.srs"), asset("assets/core/geosite-cn.srs"));
  EXPECT_FALSE(fs::exists(work() / "geoip-cn.srs"));
  EXPECT_FALSE(fs::exists(work() / "country/geosite-cn.srs"));

  // With the profile gone both copies are unnamed and still equal their country files, so they are
  // deleted, and the emptied directory goes with them.
  fs::remove(profile);
  seed();
  EXPECT_FALSE(fs::exists(work() / "country"));
  EXPECT_FALSE(fs::exists(work() / "geosite-cn.srs"));
}

TEST_F(RuleSetSeedingTest, AChangedLegacyCopyIsNeverDeleted) {
  seed();
  std::string changed = readFile(work() / "rule-set/country/geoip-cn.srs");
  // Flipping one bit keeps the length, so only the byte comparison can tell this copy from the
  // country file.
  changed[changed.size() / 2] ^= 1;
  writeFile(work() / "geoip-cn.srs", changed);
  writeFile(work() / "country/geoip-cn.srs", changed);
  seed();
  EXPECT_EQ(readFile(work() / "geoip-cn.srs"), changed);
  EXPECT_EQ(readFile(work() / "country/geoip-cn.srs"), changed);
}

TEST(LegacyGeoSrsUsageTest, RecognisesEveryQuotedSpelling) {
  struct Case {
    std::string text;
    LegacyGeoSrsUsage usage;
  };
  // The last row has the name once after a longer directory and once without quotes; neither has a
  // quote directly before the name, so no flag is set.
  const Case cases[] = {
      {R"("geoip-cn.srs")", {.rootGeoip = true}},
      {R"("./geosite-cn.srs")", {.rootGeosite = true}},
      {R"("country/geoip-cn.srs")", {.countryGeoip = true}},
      {R"("country\\\\geosite-cn.srs")", {.countryGeosite = true}},
      {R"(".\\\\country\\\\geoip-cn.srs")", {.countryGeoip = true}},
      {R"("rule-set/geoip-cn.srs" geoip-cn.srs)", {}},
  };
  for (const auto& c : cases) {
    base::testing::TempDir dir;
    // The first name counts because only its ending matters. The .txt file names a legacy path but
    // must be ignored, or rootGeosite would be set in every row.
    writeFile(dir / "a.tmp.json", c.text);
    writeFile(dir / "b.txt", R"("geosite-cn.srs")");
    EXPECT_EQ(detectLegacyGeoSrsUsage(dir.path()), c.usage) << c.text;
  }
  EXPECT_EQ(detectLegacyGeoSrsUsage("/nonexistent/configs"), LegacyGeoSrsUsage{});
}

TEST(FilesIdenticalTest, ComparesLengthAndEveryBlock) {
  base::testing::TempDir dir;
  const std::string big(200000, 'a');
  std::string late = big;
  // Byte 150000 lies in the third 64 KiB block, which spans 131072 to 196607, so a comparison that
  // stopped after the first block would miss it.
  late[150000] = 'b';
  writeFile(dir / "a", big);
  writeFile(dir / "b", big);
  writeFile(dir / "c", late);
  writeFile(dir / "d", big + "a");
  EXPECT_TRUE(filesIdentical(dir / "a", dir / "b"));
  EXPECT_FALSE(filesIdentical(dir / "a", dir / "c"));
  EXPECT_FALSE(filesIdentical(dir / "a", dir / "d"));
  EXPECT_FALSE(filesIdentical(dir / "a", dir / "missing"));
}

class RuleSetRefreshTest : public ::testing::Test {
 protected:
  // Every mirror path starts out answering 404, so a test sets only the answers it cares about and
  // the other rows fail in a known way.
  RuleSetRefreshTest() {
    for (const auto& row : ruleSetDefinitions(mirrorsAt(server_))) {
      for (const auto& mirror : row.mirrors) {
        // Searching from index 8 passes the slashes of the scheme and finds the one that starts
        // the path, giving for example "/ip-cdn/geoip-cn.srs".
        server_.set(mirror.substr(mirror.find('/', 8)), TestReply{404});
      }
    }
  }
  // Runs a refresh to its end; a mirror that hangs is given up once the clock passes its limit.
  void refresh(const std::string& hangingPath = {}) {
    RuleSetManager manager(ruleSetDefinitions(mirrorsAt(server_)), builtAssets(), clock_);
    auto done = manager.updateFromRemote(dir_.path());
    if (!hangingPath.empty()) {
      // The clock may move only after the request has reached the server, so that the wait to be
      // ended has begun. One second past the 30 second limit then makes the client give up.
      ASSERT_TRUE(tk::runUntil([&] { return server_.count(hangingPath) > 0; }));
      tk::drainMainLoop();
      clock_.advance(RuleSetManager::kReceiveTimeout + std::chrono::seconds(1));
    }
    // The refresh works on this fixture's clock and directory, so it has to finish before the test
    // goes on.
    ASSERT_TRUE(tk::runUntil([&] { return done.isReady(); }));
  }
  std::string file(const std::string& name) { return readFile(dir_ / "rule-set" / name); }

  TestHttpServer server_;
  tk::VirtualClock clock_;
  base::testing::TempDir dir_;
  std::shared_ptr<core::testing::RecordingPrinter> logs_ = core::testing::recordLogs();
};

// One refresh covers the different outcomes, one per row. The hanging mirror belongs to the last
// row, and rows run one after another, so the other six are done when its request arrives.
TEST_F(RuleSetRefreshTest, MirrorsAreTriedInOrderUntilOneGivesAValidFile) {
  const std::string geoip = asset("assets/core/rule-set/geoip-cn.srs");
  const std::string ads = asset("assets/core/rule-set/geosite-category-ads-all.srs");
  const std::string netease = asset("assets/core/rule-set/geosite-netease.srs");
  writeFile(dir_ / "rule-set/geosite-cn.srs", "previous");
  writeFile(dir_ / "rule-set/geosite-bilibili.srs", "previous");
  server_.set("/ip-raw/geoip-cn.srs", TestReply::ok(geoip));                  // after a 404
  server_.set("/site-cdn/geosite-category-ads-all.srs", TestReply::ok(ads));  // first wins
  // The answer has status 200 but the reader refuses its bytes; the second mirror then gives 404,
  // and the previous file must survive.
  server_.set("/site-cdn/geosite-cn.srs", TestReply::ok("SRS\x01 corrupt"));  // refused
  server_.set("/site-cdn/geosite-bilibili.srs", TestReply{.hang = true});
  server_.set("/site-raw/geosite-netease.srs", TestReply::ok(netease));
  refresh("/site-cdn/geosite-bilibili.srs");

  EXPECT_EQ(file("geoip-cn.srs"), geoip);
  EXPECT_EQ(file("geosite-category-ads-all.srs"), ads);
  // A valid file from the first mirror ends the row, so the second is never asked.
  EXPECT_EQ(server_.count("/site-raw/geosite-category-ads-all.srs"), 0u);
  EXPECT_EQ(file("geosite-cn.srs"), "previous");
  EXPECT_EQ(file("geosite-bilibili.srs"), "previous");
  EXPECT_EQ(file("geosite-netease.srs"), netease);
  EXPECT_FALSE(fs::exists(dir_ / "rule-set/geosite-geolocation-cn.srs"));
  // A download passes through a temporary file beside its target; another extension here would
  // mean that one was neither renamed nor removed.
  for (const auto& entry : fs::directory_iterator(dir_ / "rule-set")) {
    EXPECT_EQ(entry.path().extension(), ".srs") << "left behind: " << entry.path();
  }

  const auto texts = logs_->texts();
  auto logged = [&](const std::string& line) {
    return std::find(texts.begin(), texts.end(), line) != texts.end();
  };
  EXPECT_TRUE(logged("[D] RuleSetManager: skip updating rule-set [geoip-cn] from [" +
                     server_.url("/ip-cdn/geoip-cn.srs") + "] http 404"));
  EXPECT_TRUE(logged("[D] RuleSetManager: updated rule-set [geoip-cn] from [" +
                     server_.url("/ip-raw/geoip-cn.srs") + "]"));
  // The failure line needs a caught error, here the refused file. A row whose mirrors both answer
  // 404 logs only the two skips, as the next check shows.
  EXPECT_TRUE(logged("[D] RuleSetManager: failed updating rule-set [geosite-cn]"));
  EXPECT_FALSE(logged("[D] RuleSetManager: failed updating rule-set [geosite-geolocation-cn]"));
}

}  // namespace
}  // namespace app::features::connection
