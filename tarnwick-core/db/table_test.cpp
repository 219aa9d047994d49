// The key-value tables on a real LevelDB directory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tarnwick-core/db/app_settings.h"
#include "base/testing/lock_holder.h"
#include "base/testing/temp_dir.h"
#include "tarnwick-core/db/table.h"

namespace tarnwick::db {
namespace {

struct NoId {
  static constexpr std::string_view kTableName = "NoId";
  std::string Name;
};

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.directory = dir_ + "/data";
    options_.attempts = 4;
    options_.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
  }
  Table<AppSettings> settings() { return *GetTable<AppSettings>(options_); }

  base::testing::TempDir temp_{"vex-table"};
  std::string dir_ = temp_.path();
  TableOptions options_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(Tables, FirstReadCreatesTheDatabaseAndReportsTheKeyMissing) {
  auto got = settings().Get(kCoreSettingsJson);
  EXPECT_FALSE(got);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/data/AppSettings.db"));
  auto perms = std::filesystem::status(dir_ + "/data").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(Tables, UpdateInsertWritesEachRecordAndKeepsTheLastValue) {
  auto table = settings();
  ASSERT_TRUE(table.UpdateInsert({{kLastStartRequestPath, "/p.json"},
                                  {kLastStartRequestContent, ""},
                                  {kLastStartRequestName, "Home"}}));
  EXPECT_EQ(table.Get(kLastStartRequestPath)->Value, "/p.json");
  EXPECT_EQ(table.Get(kLastStartRequestContent)->Value, "");
  EXPECT_EQ(table.Get(kLastStartRequestName)->Value, "Home");

  ASSERT_TRUE(table.UpdateInsert({{kCoreSettingsJson, "{\"a\":1}"}}));
  ASSERT_TRUE(table.UpdateInsert({{kCoreSettingsJson, "{\"a\":2}"}}));
  EXPECT_EQ(table.Get(kCoreSettingsJson)->Value, "{\"a\":2}");

  auto all = table.All();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().Id, kCoreSettingsJson);  // key order

  ASSERT_TRUE(table.Delete({kCoreSettingsJson, "never stored"}));
  EXPECT_FALSE(table.Get(kCoreSettingsJson));
}

// Every directory and file of a table is owner-only, also for a database made with wider modes.
TEST_F(Tables, TableFilesAreOwnerOnly) {
  namespace fs = std::filesystem;
  auto expectPrivate = [](const fs::path& db) {
    EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_all);
    int files = 0;
    for (const auto& e : fs::directory_iterator(db)) {
      ++files;
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << e.path();
    }
    EXPECT_GT(files, 2);  // at least the lock, the manifest and the log
  };
  const fs::path db = dir_ + "/data/AppSettings.db";
  ASSERT_TRUE(settings().UpdateInsert({{kLastStartRequestContent, "secret"}}));
  expectPrivate(db);

  fs::permissions(db, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  for (const auto& e : fs::directory_iterator(db)) {
    fs::permissions(e.path(), fs::perms::others_read, fs::perm_options::add);
  }
  EXPECT_EQ(settings().Get(kLastStartRequestContent)->Value, "secret");
  expectPrivate(db);
}

TEST_F(Tables, AllOnAnEmptyTableIsEmpty) {
  auto all = settings().All();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(Tables, ALockedDatabaseIsRetriedThenNamedInTheError) {
  auto holder = OpenDatabase("AppSettings", false, options_);
  ASSERT_TRUE(holder);
  auto got = settings().Get(kCoreSettingsJson);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.rfind("failed to open database AppSettings, error: ", 0), 0u)
      << got.error().message;
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(50)));

  holder->reset();
  EXPECT_TRUE(settings().UpdateInsert({{kCoreSettingsJson, "{}"}}));
}

using ::base::testing::LockHolder;

TEST_F(Tables, ADatabaseHeldByAnotherProcessFailsAtOnceWithTheReason) {
  ASSERT_TRUE(settings().UpdateInsert({{kCoreSettingsJson, "{\"kept\":1}"}}));
  {
    LockHolder other(dir_ + "/data/AppSettings.db/LOCK");
    ASSERT_TRUE(other.held());
    auto got = settings().Get(kCoreSettingsJson);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("AppSettings.db is in use by another process"),
              std::string::npos)
        << got.error().message;
    EXPECT_TRUE(waits_.empty()) << "no retries";
    EXPECT_FALSE(settings().UpdateInsert({{kCoreSettingsJson, "{}"}}));
  }
  auto after = settings().Get(kCoreSettingsJson);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->Value, "{\"kept\":1}") << "nothing stored was lost";
}

// Waiting mends only a lock: a damaged database fails its first attempt, named in the error.
TEST_F(Tables, ADamagedDatabaseFailsAtOnce) {
  namespace fs = std::filesystem;
  const fs::path db = dir_ + "/data/AppSettings.db";
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"manifest overwritten",
       [&] {
         for (const auto& e : fs::directory_iterator(db)) {
           if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
             std::ofstream(e.path(), std::ios::trunc) << std::string(64, '\x5a');
           }
         }
       }},
      {"manifest missing",
       [&] { std::ofstream(db / "CURRENT", std::ios::trunc) << "MANIFEST-999999\n"; }},
  };
  for (const auto& d : damages) {
    fs::remove_all(dir_ + "/data");
    waits_.clear();
    ASSERT_TRUE(settings().UpdateInsert({{kCoreSettingsJson, "{}"}}));
    d.apply();
    auto got = settings().Get(kCoreSettingsJson);
    ASSERT_FALSE(got) << d.name;
    EXPECT_EQ(got.error().message.rfind("failed to open database AppSettings, error: ", 0), 0u)
        << got.error().message;
    EXPECT_TRUE(waits_.empty()) << d.name;
  }
}

// Asked to, the open keeps a damaged database aside under the time and goes on with a fresh one,
// telling what was kept where once; a database another process holds is still refused at once,
// naming it, and nothing is moved.
TEST_F(Tables, ADamagedDatabaseIsKeptAsideForAFreshOneWhenAsked) {
  namespace fs = std::filesystem;
  const fs::path db = dir_ + "/data/AppSettings.db";
  const fs::path kept = dir_ + "/data/AppSettings.db.damaged-20231114T221320Z";
  std::vector<std::string> told;
  options_.now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  };
  options_.keptAside = [&](const std::string& notice) { told.push_back(notice); };
  const auto manifestOf = [](const fs::path& in) {
    for (const auto& e : fs::directory_iterator(in)) {
      if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) return e.path();
    }
    return fs::path();
  };
  struct Damage {
    const char* name;
    const char* file;  // the damaged file, found again in the kept copy
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"manifest overwritten", "MANIFEST",
       [&] { std::ofstream(manifestOf(db), std::ios::trunc) << std::string(64, '\x5a'); }},
      {"current overwritten", "CURRENT",
       [&] { std::ofstream(db / "CURRENT", std::ios::trunc) << "\x01\x02 not a name"; }},
      {"current naming a missing manifest", "CURRENT",
       [&] { std::ofstream(db / "CURRENT", std::ios::trunc) << "MANIFEST-999999\n"; }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    fs::remove_all(dir_ + "/data");
    told.clear();
    waits_.clear();
    ASSERT_TRUE(settings().UpdateInsert({{kCoreSettingsJson, "{\"lost\":1}"}}));
    d.apply();
    const fs::path damagedFile = std::string(d.file) == "CURRENT" ? db / "CURRENT" : manifestOf(db);
    const std::string damagedBytes = [&] {
      std::ifstream in(damagedFile, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    auto got = settings().Get(kCoreSettingsJson);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.find("NotFound"), 0u) << "a fresh table: " << got.error().message;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(db.string() + " was damaged (Corruption: "), std::string::npos)
        << told[0];
    EXPECT_NE(told[0].find("It is kept as " + kept.string()), std::string::npos) << told[0];
    ASSERT_TRUE(fs::is_directory(kept));
    std::ifstream keptFile(kept / damagedFile.filename(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keptFile), {}), damagedBytes);
    EXPECT_TRUE(waits_.empty());

    ASSERT_TRUE(settings().UpdateInsert({{kCoreSettingsJson, "{}"}}));
    EXPECT_EQ(settings().Get(kCoreSettingsJson)->Value, "{}");
    EXPECT_EQ(told.size(), 1u) << "told once";
  }

  told.clear();
  ::base::testing::LockHolder other(db.string() + "/LOCK");
  ASSERT_TRUE(other.held());
  auto held = settings().Get(kCoreSettingsJson);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message.find(db.string() + " is in use by another process"),
            std::string::npos)
      << held.error().message;
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(fs::is_directory(db));
}

TEST_F(Tables, AValueThatDoesNotDecodeFailsTheRead) {
  {
    auto db = OpenDatabase("AppSettings", false, options_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Put(leveldb::WriteOptions(), "\"broken\"", "not json").ok());
  }
  EXPECT_FALSE(settings().Get("broken"));
  EXPECT_FALSE(settings().All());
}

TEST_F(Tables, ARecordWithoutIdHasNoTable) {
  auto table = GetTable<NoId>(options_);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, "Table NoId must have a field named 'Id'");
}

}  // namespace
}  // namespace tarnwick::db
