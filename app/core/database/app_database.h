// The app's SQLite database "db.sqlite" in the application-support directory, at schema version
// 4. Nothing touches the file until the first query; that query creates the tables in a new file
// or upgrades an older one step by step (each reached version recorded at once). A file written by
// a newer build (version above 4) is refused, unchanged, with `NewerSchemaError`; a failed
// upgrade is remembered and fails every later query. Main loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/core/database/tables.h"
#include "app/core/logger/logger.h"
#include "toolkit/sql/database.h"

namespace app::core::database {

inline constexpr int kSchemaVersion = 4;
inline constexpr char kDatabaseFileName[] = "db.sqlite";

class NewerSchemaError : public std::runtime_error {
 public:
  NewerSchemaError(int found)
      : std::runtime_error("db.sqlite has schema version " + std::to_string(found) +
                           ", newer than this build's " + std::to_string(kSchemaVersion) +
                           "; it was written by a newer version of the app and is left unchanged"),
        found_(found) {}
  int found() const { return found_; }

 private:
  int found_;
};

class AppDatabase final : public logger::InfraLogger {
 public:
  // `directory` runs once, at the first query, and answers where db.sqlite lives.
  explicit AppDatabase(std::function<std::filesystem::path()> directory);

  tk::sql::Database& db() { return db_; }
  ProfileEntries& profileEntries() { return profileEntries_; }
  GeoAssetEntries& geoAssetEntries() { return geoAssetEntries_; }

 private:
  void onCreate(tk::sql::Database& db);
  int migrateStep(tk::sql::Database& db, int from);
  void populateGeoAssets(tk::sql::Database& db);
  void rebuildProfilesToVersion2(tk::sql::Database& db);

  tk::sql::Database db_;
  ProfileEntries profileEntries_;
  GeoAssetEntries geoAssetEntries_;
};

}  // namespace app::core::database
