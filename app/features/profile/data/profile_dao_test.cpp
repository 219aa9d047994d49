/*
 * Exercises the profile store against an app database in a temporary home, then the row mappers
 * and the path resolver on their own. A virtual clock supplies "now", so time stamps and expiry
 * are exact. Streams are observed by running the main loop until the expected emission has
 * arrived.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/testing/test_support.h"
#include "app/features/profile/data/profile_data_source.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "base/uuid.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::profile {
namespace {

using namespace std::chrono_literals;
namespace db = core::database;

class ProfileStore : public ::testing::Test {
 protected:
  // The database asks `home` for its directory through the callback, and `dao` holds references to
  // `database` and `clock`, so the order of the members below matters: they are built from top to
  // bottom and destroyed in reverse.
  ProfileStore() : database([this] { return home.appDir(); }), dao(database, clock) {}

  ProfileEntriesCompanion remote(const std::string& id, const std::string& name, bool active,
                                 const std::string& url = "https://h.example/s") {
    RemoteProfileEntity p{id, active, name, url, localNow(clock.wallNow())};
    return toEntry(p);
  }
  // Looks at every row, because `watchActiveProfile` stops at one and would hide a second active
  // row.
  std::vector<std::string> activeIds() {
    std::vector<std::string> out;
    for (auto& r : database.profileEntries().all()) {
      if (r.active) out.push_back(r.id);
    }
    return out;
  }

  core::testing::TempDataHome home;
  tk::VirtualClock clock;
  db::AppDatabase database;
  ProfileDao dao;
};

TEST_F(ProfileStore, AtMostOneActiveRowAndEditStampsLastUpdate) {
  dao.insert(remote("a", "A", true));
  dao.insert(remote("b", "B", false));
  EXPECT_EQ(activeIds(), std::vector<std::string>{"a"});
  // Inserting an active row takes the flag from "a", which this call does not name.
  dao.insert(remote("c", "C", true));
  EXPECT_EQ(activeIds(), std::vector<std::string>{"c"});

  auto before = dao.getById("b")->lastUpdate;
  // Without this step the old and new stamps would be equal and the check below could not tell
  // whether `edit` wrote one.
  clock.advance(5s);
  dao.edit("b", activeFlag(false));
  EXPECT_EQ(activeIds(), std::vector<std::string>{"c"}) << "an inactive edit leaves flags alone";
  EXPECT_EQ(dao.getById("b")->lastUpdate.instant - before.instant, 5s);
  dao.edit("b", activeFlag(true));
  EXPECT_EQ(activeIds(), std::vector<std::string>{"b"});

  // An empty name is refused with an exception, and the look-up after it shows that no row was
  // left behind.
  EXPECT_THROW(dao.insert(remote("d", "", false)), db::ValidationError);
  EXPECT_FALSE(dao.getById("d"));
}

TEST_F(ProfileStore, UrlLookUpsBindAndEscapeTheirPatterns) {
  dao.insert(remote("a", "A", false, "https://h.example/sub?token=abc"));
  // This URL holds both LIKE wildcards as plain characters, so it can show whether they are
  // escaped.
  dao.insert(remote("b", "B", false, "https://h.example/x_y%z"));
  dao.insert(toEntry(LocalProfileEntity{"l", false, "L", localNow(clock.wallNow())}));

  EXPECT_EQ(dao.getByUrl("TOKEN=ABC")->id, "a") << "ASCII letters in either case";
  EXPECT_EQ(dao.getByUrl("x_y%z")->id, "b");
  // Unescaped, this pattern would match "x_y%z", since "%" would stand for the characters in
  // between.
  EXPECT_FALSE(dao.getByUrl("x%z")) << "% in the text matches only itself";
  EXPECT_FALSE(dao.getByUrl("xay")) << "_ in the text matches only itself";
  EXPECT_FALSE(dao.getByUrl("' OR 1=1 --"));

  EXPECT_EQ(dao.getByExactUrl("https://h.example/sub?token=abc")->id, "a");
  // This is a prefix of the stored URL: a containing search would find it, an exact one must not.
  EXPECT_FALSE(dao.getByExactUrl("https://h.example/sub?token=a"));
  EXPECT_EQ(dao.getByName("L")->id, "l");
}

TEST_F(ProfileStore, WatchAllSortsByKeyThenActiveThenUsable) {
  // Every row made here has the name "same", so the sort key ties and the active flag and
  // usability decide the order.
  auto withFigures = [&](const std::string& id, bool active, std::int64_t used, std::int64_t total,
                         std::chrono::seconds expireIn) {
    RemoteProfileEntity p{id, active, "same", "https://h.example/" + id, localNow(clock.wallNow())};
    p.subInfo = SubscriptionInfo{used, 0, total, localNow(clock.wallNow() + expireIn)};
    dao.insert(toEntry(p));
  };
  // Nothing used, but expired ten seconds before the clock's now, so only the expiry makes it
  // unusable.
  withFigures("expired", false, 0, 100, -10s);
  withFigures("usedUp", false, 100, 100, 3600s);
  withFigures("usable", false, 10, 100, 3600s);
  // Dividing by a total of 0 gives NULL in the query, which counts as usable.
  withFigures("zeroTotal", false, 10, 0, 3600s);
  // Used up and expired as well, so its second place can come only from the active flag.
  withFigures("active", true, 100, 100, -10s);
  // The name "a" sorts before "same", which puts this inactive row ahead of the active one.
  dao.insert(remote("first", "a", false));

  std::vector<std::string> ids;
  auto sub = dao.watchAll(ProfilesSort::name, SortMode::ascending)
                 .listen([&](const std::vector<ProfileEntry>& rows) {
                   ids.clear();
                   for (auto& r : rows) ids.push_back(r.id);
                 });
  ASSERT_TRUE(tk::runUntil([&] { return !ids.empty(); }));
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0], "first");
  EXPECT_EQ(ids[1], "active");
  // Usable rows (total 0 counts as usable) before used-up and expired ones.
  std::vector<std::string> usable(ids.begin() + 2, ids.begin() + 4);
  // Two usable rows tie on every key of the query, so their order is open and they are sorted
  // before comparing.
  std::sort(usable.begin(), usable.end());
  EXPECT_EQ(usable, (std::vector<std::string>{"usable", "zeroTotal"}));

  // The subscription is still held, so the deletion must bring a new emission with five rows.
  dao.deleteById("first");
  ASSERT_TRUE(tk::runUntil([&] { return ids.size() == 5; }));
}

TEST_F(ProfileStore, CountAndActiveWatchersFollowWrites) {
  std::optional<std::int64_t> count;
  // The outer optional tells "nothing emitted yet" from the inner "emitted, but no row is active".
  std::optional<std::optional<ProfileEntry>> active;
  auto c = dao.watchProfilesCount().listen([&](const std::int64_t& n) { count = n; });
  auto a =
      dao.watchActiveProfile().listen([&](const std::optional<ProfileEntry>& r) { active = r; });
  ASSERT_TRUE(tk::runUntil([&] { return count && active; }));
  EXPECT_EQ(*count, 0);
  EXPECT_FALSE(*active);
  dao.insert(remote("a", "A", true));
  ASSERT_TRUE(tk::runUntil([&] { return *count == 1 && *active && (*active)->id == "a"; }));
}

TEST(ProfileMappers, RemoteFiguresNeedAllFourColumns) {
  db::ProfileEntry row;
  row.id = "a";
  row.type = db::ProfileType::remote;
  row.name = "A";
  row.url = "https://h.example";
  row.upload = 1;
  row.download = 2;
  row.total = 3;
  // `expire` is still NULL here, so three figures of four give no subscription info.
  EXPECT_FALSE(toEntity(row).remote()->subInfo);
  row.updateInterval = std::chrono::seconds(3600);
  EXPECT_EQ(toEntity(row).remote()->options->updateInterval, std::chrono::hours(1));
  // A remote profile cannot exist without its URL, so the mapper throws instead of inventing one.
  row.url.reset();
  EXPECT_THROW(toEntity(row), std::runtime_error);

  // A local profile's update writes none of the remote columns.
  auto local = toEntry(LocalProfileEntity{"l", true, "L"});
  EXPECT_FALSE(local.url);
  EXPECT_FALSE(local.testUrl);
  EXPECT_FALSE(local.upload);
}

TEST(ProfilePathResolver, FilesOnlyForUuidShapedIds) {
  ProfilePathResolver paths("/w");
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_EQ(paths.directory(), std::filesystem::path("/w/configs"));
  EXPECT_EQ(paths.file(id), std::filesystem::path("/w/configs/" + id + ".json"));
  EXPECT_EQ(paths.tempFile(id), std::filesystem::path("/w/configs/" + id + ".tmp.json"));
  // The third id has the full length of 36 characters and fails only by its last one, a slash, so
  // a check of length and dashes alone would let it through.
  for (const char* bad : {"abc", "../../etc/passwd", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4/", ""}) {
    EXPECT_THROW(paths.file(bad), InvalidProfileIdError) << bad;
  }
  EXPECT_TRUE(base::isCanonicalUuid(newProfileId()));
  EXPECT_NE(newProfileId(), newProfileId());
}

}  // namespace
}  // namespace app::features::profile
