// The two tables of the app's database: `profile_entries` (one row per profile) and
// `geo_asset_entries` (created, never read or written), their row records and the partial-row
// record used for inserts and updates. The stored format binds every build that opens an
// existing db.sqlite: column order, SQL types and the stored form of each value are fixed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/sql/codecs.h"
#include "toolkit/sql/database.h"

namespace app::core::database {

enum class ProfileType { remote, local };
enum class GeoAssetType { geoip, geosite };

using tk::sql::DateTime;
using Seconds = std::chrono::seconds;

// Durations are stored as whole seconds, truncated toward zero.
struct DurationTypeConverter {
  template <class Rep, class Period>
  static std::int64_t toSql(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<Seconds>(d).count();
  }
  static Seconds fromSql(std::int64_t seconds) { return Seconds(seconds); }
};

// A row that may not be written.
class ValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ProfileEntry {
  std::string id;
  ProfileType type = ProfileType::remote;
  bool active = false;
  std::string name;
  std::optional<std::string> url;
  DateTime lastUpdate;
  std::optional<Seconds> updateInterval;
  std::optional<std::int64_t> upload;
  std::optional<std::int64_t> download;
  std::optional<std::int64_t> total;
  std::optional<DateTime> expire;
  std::optional<std::string> webPageUrl;
  std::optional<std::string> supportUrl;
  std::optional<std::string> testUrl;
  bool operator==(const ProfileEntry&) const = default;
};

// Each column as an optional value: absent (not written), or present with a value that may be
// null for nullable columns.
template <class T>
using Field = std::optional<T>;

struct ProfileEntriesCompanion {
  Field<std::string> id;
  Field<ProfileType> type;
  Field<bool> active;
  Field<std::string> name;
  Field<std::optional<std::string>> url;
  Field<DateTime> lastUpdate;
  Field<std::optional<Seconds>> updateInterval;
  Field<std::optional<std::int64_t>> upload;
  Field<std::optional<std::int64_t>> download;
  Field<std::optional<std::int64_t>> total;
  Field<std::optional<DateTime>> expire;
  Field<std::optional<std::string>> webPageUrl;
  Field<std::optional<std::string>> supportUrl;
  Field<std::optional<std::string>> testUrl;
  Field<std::int64_t> rowid;

  static ProfileEntriesCompanion insert(std::string id, ProfileType type, bool active,
                                        std::string name, DateTime lastUpdate);
};

struct GeoAssetEntry {
  std::string id;
  GeoAssetType type = GeoAssetType::geoip;
  bool active = false;
  std::string name;
  std::string providerName;
  std::optional<std::string> version;
  std::optional<DateTime> lastCheck;
  bool operator==(const GeoAssetEntry&) const = default;
};

class ProfileEntries {
 public:
  static constexpr char kTableName[] = "profile_entries";
  static std::string createStatement();
  explicit ProfileEntries(tk::sql::Database& db) : db_(db) {}

  // Validates, then inserts the present values; ValidationError writes nothing.
  void insert(const ProfileEntriesCompanion& row);
  // Validates, then writes the present values to the row of `id`; answers the rows changed.
  int update(const std::string& id, const ProfileEntriesCompanion& row);
  int remove(const std::string& id);
  std::vector<ProfileEntry> all();
  std::optional<ProfileEntry> byId(const std::string& id);

  // The columns in declaration order, quoted and joined for a SELECT list.
  static const char* columnList();
  // A row selected with `columnList`; a stored value of the wrong form fails with DecodeError.
  static ProfileEntry fromRow(const tk::sql::Row& row);

 private:
  tk::sql::Database& db_;
};

class GeoAssetEntries {
 public:
  static constexpr char kTableName[] = "geo_asset_entries";
  static std::string createStatement();
  explicit GeoAssetEntries(tk::sql::Database& db) : db_(db) {}
  void insert(const GeoAssetEntry& row);
  std::vector<GeoAssetEntry> all();

 private:
  tk::sql::Database& db_;
};

}  // namespace app::core::database

template <>
struct tk::sql::EnumNames<app::core::database::ProfileType> {
  static constexpr std::array<std::pair<app::core::database::ProfileType, std::string_view>, 2>
      values{{{app::core::database::ProfileType::remote, "remote"},
              {app::core::database::ProfileType::local, "local"}}};
};
template <>
struct tk::sql::EnumNames<app::core::database::GeoAssetType> {
  static constexpr std::array<std::pair<app::core::database::GeoAssetType, std::string_view>, 2>
      values{{{app::core::database::GeoAssetType::geoip, "geoip"},
              {app::core::database::GeoAssetType::geosite, "geosite"}}};
};
