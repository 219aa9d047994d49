#include "app/core/database/app_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "app/core/app_info/app_info.h"
#include "app/core/model/failures.h"
#include "app/core/testing/test_support.h"
#include "base/testing/test_paths.h"

namespace app::core::database {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::recordLogs;
using testing::TempDataHome;

const std::filesystem::path kFixtures =
    std::filesystem::path(::base::testing::sourceDir()) / "app/core/database/testdata";

// Writes the fixture script into db.sqlite of the application-support directory.
void loadFixture(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / kDatabaseFileName).c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, readFile(kFixtures / name).c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
  sqlite3_close(db);
}

AppDatabase openDatabase() {
  return AppDatabase([] { return app_info::AppDirectories::getDatabaseDirectory(); });
}

std::string tableSql(AppDatabase& db, const std::string& table) {
  auto row =
      db.db().queryOne("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return row ? row->get<std::string>("sql") : "";
}

int count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

TEST(AppDatabase, NewFileIsCreatedLazilyAtVersion4WithBothTables) {
  TempDataHome home;
  auto logs = recordLogs();
  auto db = openDatabase();
  EXPECT_FALSE(std::filesystem::exists(home.appDir() / kDatabaseFileName));
  EXPECT_TRUE(db.profileEntries().all().empty());
  EXPECT_TRUE(std::filesystem::exists(home.appDir() / kDatabaseFileName));
  EXPECT_EQ(db.db().userVersion(), 4);
  EXPECT_EQ(tableSql(db, "profile_entries") + ";",
            ProfileEntries::createStatement()
                .substr(std::string("CREATE TABLE IF NOT EXISTS ").size())
                .insert(0, "CREATE TABLE "));
  EXPECT_TRUE(db.geoAssetEntries().all().empty());
  EXPECT_EQ(count(logs->texts(), "[D] AppDatabase: populating default geo assets"), 1);
}

TEST(AppDatabase, OlderFilesAreUpgradedStepByStepKeepingTheirRows) {
  TempDataHome home;
  {
    loadFixture(home.appDir(), "v1.sql");
    recordLogs();
    auto db = openDatabase();
    auto rows = db.profileEntries().all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "p1");
    EXPECT_EQ(rows[0].type, ProfileType::remote);
    EXPECT_EQ(rows[1].type, ProfileType::remote);
    EXPECT_EQ(rows[0].updateInterval, 3600s);
    EXPECT_EQ(rows[0].url, "https://sub.example/a");
    EXPECT_FALSE(rows[1].lastUpdate.utc);
    EXPECT_EQ(rows[1].supportUrl, "https://support.example");
    EXPECT_EQ(rows[0].testUrl, std::nullopt);
    EXPECT_TRUE(db.geoAssetEntries().all().empty());
    EXPECT_EQ(db.db().userVersion(), 4);
    // The index of the old table survives the rebuild.
    EXPECT_TRUE(
        db.db().queryOne("SELECT 1 FROM sqlite_master WHERE name = 'profile_entries_name'"));
    EXPECT_NE(tableSql(db, "geo_asset_entries").find("UNIQUE(name, provider_name)"),
              std::string::npos);
  }
  std::filesystem::remove(home.appDir() / kDatabaseFileName);
  {
    loadFixture(home.appDir(), "v2.sql");
    recordLogs();
    auto db = openDatabase();
    auto rows = db.profileEntries().all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].type, ProfileType::local);
    EXPECT_TRUE(db.geoAssetEntries().all().empty());
    EXPECT_EQ(db.db().userVersion(), 4);
  }
  std::filesystem::remove(home.appDir() / kDatabaseFileName);
  {
    loadFixture(home.appDir(), "v3.sql");
    recordLogs();
    auto db = openDatabase();
    auto rows = db.profileEntries().all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].updateInterval, 7200s);
    EXPECT_EQ(db.db().userVersion(), 4);
  }
  std::filesystem::remove(home.appDir() / kDatabaseFileName);
  {
    loadFixture(home.appDir(), "v3_with_test_url.sql");
    auto logs = recordLogs();
    auto db = openDatabase();
    auto rows = db.profileEntries().all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].testUrl, "https://test.example");
    EXPECT_EQ(db.db().userVersion(), 4);
    bool logged = false;
    for (auto& r : logs->records) {
      logged |= r.loggerName == "AppDatabase" && r.level == logger::LogLevel::debug &&
                r.message.find("duplicate column") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

TEST(AppDatabase, FileOfANewerBuildIsRefusedAndLeftUnchanged) {
  TempDataHome home;
  loadFixture(home.appDir(), "v9.sql");
  recordLogs();
  auto db = openDatabase();
  try {
    db.profileEntries().all();
    FAIL() << "a newer file was opened";
  } catch (const NewerSchemaError& e) {
    EXPECT_EQ(e.found(), 9);
    EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos);
  }
  EXPECT_THROW(db.profileEntries().all(), NewerSchemaError);  // remembered
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((home.appDir() / kDatabaseFileName).c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 9);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

// A damaged file stays as it was, and what the user sees names it and says what to do.
TEST(AppDatabase, ADamagedFileIsKeptAndNamedToTheUser) {
  TempDataHome home;
  recordLogs();
  std::filesystem::create_directories(home.appDir());
  const auto file = home.appDir() / kDatabaseFileName;
  const std::string damaged = "half a database, overwritten\n" + std::string(300, '\x7f');
  { std::ofstream(file, std::ios::binary) << damaged; }
  auto db = openDatabase();
  std::exception_ptr error;
  try {
    db.profileEntries().all();
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(readFile(file), damaged);
  const localization::Translations none;
  const auto pair = model::ErrorPresenter(none).errorToPair(error);
  ASSERT_TRUE(pair.message);
  EXPECT_NE(pair.message->find(file.string()), std::string::npos) << *pair.message;
  EXPECT_NE(pair.message->find("move the file elsewhere"), std::string::npos) << *pair.message;
  EXPECT_NE(pair.type, "failure.unexpected");
}

TEST(AppDatabase, RowsAreValidatedAndStoredInTheirFixedForms) {
  TempDataHome home;
  recordLogs();
  auto db = openDatabase();
  auto& profiles = db.profileEntries();
  const DateTime updated{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h, true};
  auto row = ProfileEntriesCompanion::insert("a", ProfileType::remote, true, "Mine", updated);
  row.updateInterval =
      std::optional<Seconds>(std::chrono::duration_cast<Seconds>(1h + 30min + 900ms));
  profiles.insert(row);
  auto stored =
      db.db().queryOne("SELECT update_interval, last_update, test_url FROM profile_entries");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get<std::int64_t>("update_interval"), 5400);
  EXPECT_EQ(stored->get<std::string>("last_update"), "2024-05-01T12:00:00.000Z");
  EXPECT_TRUE(stored->isNull("test_url"));

  ProfileEntriesCompanion rename;
  rename.testUrl = std::optional<std::string>("https://t.example");
  profiles.update("a", rename);
  EXPECT_EQ(profiles.byId("a")->testUrl, "https://t.example");
  ProfileEntriesCompanion untouched;
  untouched.name = "Renamed";
  profiles.update("a", untouched);
  EXPECT_EQ(profiles.byId("a")->testUrl, "https://t.example");  // absent: unchanged
  ProfileEntriesCompanion cleared;
  cleared.testUrl = std::optional<std::string>();
  profiles.update("a", cleared);
  EXPECT_EQ(profiles.byId("a")->testUrl, std::nullopt);

  EXPECT_THROW(
      profiles.insert(ProfileEntriesCompanion::insert("b", ProfileType::local, false, "", updated)),
      ValidationError);
  EXPECT_FALSE(profiles.byId("b"));

  db.db().execute("UPDATE profile_entries SET type = 'odd'");
  EXPECT_ANY_THROW(profiles.all());

  GeoAssetEntry geo{"g1",       GeoAssetType::geoip, true,        "geoip",
                    "provider", std::nullopt,        std::nullopt};
  db.geoAssetEntries().insert(geo);
  geo.id = "g2";
  EXPECT_ANY_THROW(db.geoAssetEntries().insert(geo));
}

}  // namespace
}  // namespace app::core::database
