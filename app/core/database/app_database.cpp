#include "app/core/database/app_database.h"

namespace app::core::database {
namespace {

// The shapes recorded for older schema versions, used only by the upgrade steps.
constexpr char kProfileColumnsV2[] =
    "\"id\" TEXT NOT NULL, \"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), \"name\" "
    "TEXT NOT NULL, \"url\" TEXT NULL, \"last_update\" TEXT NOT NULL, \"update_interval\" INTEGER "
    "NULL, \"upload\" INTEGER NULL, \"download\" INTEGER NULL, \"total\" INTEGER NULL, "
    "\"expire\" TEXT NULL, \"web_page_url\" TEXT NULL, \"support_url\" TEXT NULL";
constexpr char kGeoAssetsV3[] =
    "CREATE TABLE IF NOT EXISTS \"geo_asset_entries\" (\"id\" TEXT NOT NULL, \"type\" TEXT NOT "
    "NULL, \"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), \"name\" TEXT NOT NULL, "
    "\"provider_name\" TEXT NOT NULL, \"version\" TEXT NULL, \"last_check\" TEXT NULL, PRIMARY "
    "KEY(id), UNIQUE(name, provider_name));";
constexpr char kCopyColumnsV2[] =
    "\"id\", \"type\", \"active\", \"name\", \"url\", \"last_update\", \"update_interval\", "
    "\"upload\", \"download\", \"total\", \"expire\", \"web_page_url\", \"support_url\"";
constexpr char kCopySourceV1[] =
    "\"id\", 'remote', \"active\", \"name\", \"url\", \"last_update\", \"update_interval\", "
    "\"upload\", \"download\", \"total\", \"expire\", \"web_page_url\", \"support_url\"";

std::string profileTableV2(const std::string& name) {
  // type comes second, as the current definition has it.
  std::string columns = kProfileColumnsV2;
  const std::string first = "\"id\" TEXT NOT NULL, ";
  columns.insert(first.size(), "\"type\" TEXT NOT NULL, ");
  return "CREATE TABLE IF NOT EXISTS " + name + " (" + columns + ", PRIMARY KEY(id));";
}

bool pragmaOn(tk::sql::Database& db, const char* pragma) {
  auto row = db.queryOne(std::string("PRAGMA ") + pragma);
  return row && tk::sql::Codec<std::int64_t>::decode(row->at(0)) != 0;
}

}  // namespace

AppDatabase::AppDatabase(std::function<std::filesystem::path()> directory)
    : db_(tk::sql::Database::Options{
          .path = [directory] { return directory() / kDatabaseFileName; },
          .schemaVersion = kSchemaVersion,
          .onCreate = [this](tk::sql::Database& db) { onCreate(db); },
          .migrateStep = [this](tk::sql::Database& db, int from) { return migrateStep(db, from); },
          // The stored version is still the file's own here: refuse a newer one before the
          // layer would stamp it down to ours.
          .beforeOpen =
              [](tk::sql::Database& db) {
                if (int v = db.userVersion(); v > kSchemaVersion) throw NewerSchemaError(v);
              }}),
      profileEntries_(db_),
      geoAssetEntries_(db_) {}

void AppDatabase::onCreate(tk::sql::Database& db) {
  db.execute(ProfileEntries::createStatement());
  db.execute(GeoAssetEntries::createStatement());
  populateGeoAssets(db);
}

void AppDatabase::populateGeoAssets(tk::sql::Database& db) {
  loggy().debug("populating default geo assets");
  db.transaction([] {});
}

int AppDatabase::migrateStep(tk::sql::Database& db, int from) {
  switch (from) {
    case 1:
      rebuildProfilesToVersion2(db);
      return 2;
    case 2:
      db.execute(kGeoAssetsV3);
      populateGeoAssets(db);
      return 3;
    case 3:
      try {
        db.execute("ALTER TABLE \"profile_entries\" ADD COLUMN \"test_url\" TEXT NULL;");
      } catch (const std::exception& e) {
        loggy().debug(e.what(), std::current_exception());
      }
      return 4;
    default:
      throw std::invalid_argument("Unknown migration from " + std::to_string(from));
  }
}

void AppDatabase::rebuildProfilesToVersion2(tk::sql::Database& db) {
  const bool foreignKeys = pragmaOn(db, "foreign_keys");
  if (foreignKeys) db.execute("PRAGMA foreign_keys = OFF");
  const bool legacyAlter = pragmaOn(db, "legacy_alter_table");
  db.transaction([&] {
    std::vector<std::string> kept;
    for (auto& row :
         db.query("SELECT type, name, sql FROM sqlite_master WHERE tbl_name = 'profile_entries'")) {
      auto type = row.get<std::string>("type");
      if (type == "table" || row.isNull("sql")) continue;
      kept.push_back(row.get<std::string>("sql"));
    }
    const std::string tmp = "tmp_for_copy_profile_entries";
    db.execute(profileTableV2(tmp));
    db.execute("INSERT INTO " + tmp + " (" + kCopyColumnsV2 + ") SELECT " + kCopySourceV1 +
               " FROM \"profile_entries\";");
    db.execute("DROP TABLE \"profile_entries\";");
    if (!legacyAlter) db.execute("PRAGMA legacy_alter_table = ON");
    db.execute("ALTER TABLE " + tmp + " RENAME TO \"profile_entries\";");
    if (!legacyAlter) db.execute("PRAGMA legacy_alter_table = OFF");
    for (auto& sql : kept) db.execute(sql);
  });
  if (foreignKeys) db.execute("PRAGMA foreign_keys = ON");
}

}  // namespace app::core::database
