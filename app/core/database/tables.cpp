#include "app/core/database/tables.h"

#include <functional>
#include <utility>

namespace app::core::database {
namespace {

using tk::sql::Codec;
using tk::sql::Value;

std::string q(std::string_view name) { return tk::sql::Database::quoteIdentifier(name); }

// One column to write: its name and the bound value.
using Assignments = std::vector<std::pair<std::string, Value>>;

template <class T>
void put(Assignments& out, const char* column, const Field<T>& field) {
  if (field) out.emplace_back(column, Codec<T>::encode(*field));
}

void putDuration(Assignments& out, const char* column, const Field<std::optional<Seconds>>& f) {
  if (!f) return;
  out.emplace_back(column, *f ? Value(DurationTypeConverter::toSql(**f)) : Value());
}

Assignments assignments(const ProfileEntriesCompanion& r) {
  Assignments a;
  put(a, "id", r.id);
  put(a, "type", r.type);
  put(a, "active", r.active);
  put(a, "name", r.name);
  put(a, "url", r.url);
  put(a, "last_update", r.lastUpdate);
  putDuration(a, "update_interval", r.updateInterval);
  put(a, "upload", r.upload);
  put(a, "download", r.download);
  put(a, "total", r.total);
  put(a, "expire", r.expire);
  put(a, "web_page_url", r.webPageUrl);
  put(a, "support_url", r.supportUrl);
  put(a, "test_url", r.testUrl);
  put(a, "rowid", r.rowid);
  return a;
}

void validateName(const Field<std::string>& name, const char* field) {
  if (name && name->empty()) {
    throw ValidationError(std::string(field) + " must be at least 1 character long");
  }
}

template <class T>
T col(const tk::sql::Row& row, const char* name) {
  return Codec<T>::decode(row.at(name));
}

ProfileEntry profileFromRow(const tk::sql::Row& row) {
  ProfileEntry e;
  e.id = col<std::string>(row, "id");
  e.type = col<ProfileType>(row, "type");
  e.active = col<bool>(row, "active");
  e.name = col<std::string>(row, "name");
  e.url = col<std::optional<std::string>>(row, "url");
  e.lastUpdate = col<DateTime>(row, "last_update");
  if (auto s = col<std::optional<std::int64_t>>(row, "update_interval")) {
    e.updateInterval = DurationTypeConverter::fromSql(*s);
  }
  e.upload = col<std::optional<std::int64_t>>(row, "upload");
  e.download = col<std::optional<std::int64_t>>(row, "download");
  e.total = col<std::optional<std::int64_t>>(row, "total");
  e.expire = col<std::optional<DateTime>>(row, "expire");
  e.webPageUrl = col<std::optional<std::string>>(row, "web_page_url");
  e.supportUrl = col<std::optional<std::string>>(row, "support_url");
  e.testUrl = col<std::optional<std::string>>(row, "test_url");
  return e;
}

constexpr char kProfileColumns[] =
    "\"id\", \"type\", \"active\", \"name\", \"url\", \"last_update\", \"update_interval\", "
    "\"upload\", \"download\", \"total\", \"expire\", \"web_page_url\", \"support_url\", "
    "\"test_url\"";

}  // namespace

ProfileEntriesCompanion ProfileEntriesCompanion::insert(std::string id, ProfileType type,
                                                        bool active, std::string name,
                                                        DateTime lastUpdate) {
  ProfileEntriesCompanion c;
  c.id = std::move(id);
  c.type = type;
  c.active = active;
  c.name = std::move(name);
  c.lastUpdate = lastUpdate;
  return c;
}

const char* ProfileEntries::columnList() { return kProfileColumns; }
ProfileEntry ProfileEntries::fromRow(const tk::sql::Row& row) { return profileFromRow(row); }

std::string ProfileEntries::createStatement() {
  return "CREATE TABLE IF NOT EXISTS \"profile_entries\" (\"id\" TEXT NOT NULL, \"type\" TEXT NOT "
         "NULL, \"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), \"name\" TEXT NOT NULL, "
         "\"url\" TEXT NULL, \"last_update\" TEXT NOT NULL, \"update_interval\" INTEGER NULL, "
         "\"upload\" INTEGER NULL, \"download\" INTEGER NULL, \"total\" INTEGER NULL, \"expire\" "
         "TEXT NULL, \"web_page_url\" TEXT NULL, \"support_url\" TEXT NULL, \"test_url\" TEXT "
         "NULL, PRIMARY KEY (\"id\"));";
}

void ProfileEntries::insert(const ProfileEntriesCompanion& row) {
  if (!row.id || !row.active || !row.name || !row.lastUpdate) {
    throw ValidationError("a profile entry needs id, active, name and lastUpdate");
  }
  validateName(row.name, "name");
  auto a = assignments(row);
  std::string columns, marks;
  std::vector<Value> params;
  for (auto& [column, value] : a) {
    columns += (columns.empty() ? "" : ", ") + q(column);
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(value);
  }
  db_.execute("INSERT INTO \"profile_entries\" (" + columns + ") VALUES (" + marks + ")", params);
}

int ProfileEntries::update(const std::string& id, const ProfileEntriesCompanion& row) {
  validateName(row.name, "name");
  auto a = assignments(row);
  if (a.empty()) return 0;
  std::string sets;
  std::vector<Value> params;
  for (auto& [column, value] : a) {
    sets += (sets.empty() ? "" : ", ") + q(column) + " = ?";
    params.push_back(value);
  }
  params.push_back(id);
  return db_.execute("UPDATE \"profile_entries\" SET " + sets + " WHERE \"id\" = ?", params);
}

int ProfileEntries::remove(const std::string& id) {
  return db_.execute("DELETE FROM \"profile_entries\" WHERE \"id\" = ?", {Value(id)});
}

std::vector<ProfileEntry> ProfileEntries::all() {
  std::vector<ProfileEntry> out;
  for (auto& row : db_.query(std::string("SELECT ") + kProfileColumns +
                             " FROM \"profile_entries\" ORDER BY rowid")) {
    out.push_back(profileFromRow(row));
  }
  return out;
}

std::optional<ProfileEntry> ProfileEntries::byId(const std::string& id) {
  auto row = db_.queryOne(
      std::string("SELECT ") + kProfileColumns + " FROM \"profile_entries\" WHERE \"id\" = ?",
      {Value(id)});
  if (!row) return std::nullopt;
  return profileFromRow(*row);
}

std::string GeoAssetEntries::createStatement() {
  return "CREATE TABLE IF NOT EXISTS \"geo_asset_entries\" (\"id\" TEXT NOT NULL, \"type\" TEXT "
         "NOT NULL, \"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), \"name\" TEXT NOT "
         "NULL, \"provider_name\" TEXT NOT NULL, \"version\" TEXT NULL, \"last_check\" TEXT NULL, "
         "PRIMARY KEY (\"id\"), UNIQUE (\"name\", \"provider_name\"));";
}

void GeoAssetEntries::insert(const GeoAssetEntry& row) {
  if (row.name.empty() || row.providerName.empty()) {
    throw ValidationError("name and providerName must be at least 1 character long");
  }
  db_.execute(
      "INSERT INTO \"geo_asset_entries\" (\"id\", \"type\", \"active\", \"name\", "
      "\"provider_name\", \"version\", \"last_check\") VALUES (?, ?, ?, ?, ?, ?, ?)",
      tk::sql::args(row.id, row.type, row.active, row.name, row.providerName, row.version,
                    row.lastCheck));
}

std::vector<GeoAssetEntry> GeoAssetEntries::all() {
  std::vector<GeoAssetEntry> out;
  for (auto& row : db_.query("SELECT * FROM \"geo_asset_entries\" ORDER BY rowid")) {
    GeoAssetEntry e;
    e.id = col<std::string>(row, "id");
    e.type = col<GeoAssetType>(row, "type");
    e.active = col<bool>(row, "active");
    e.name = col<std::string>(row, "name");
    e.providerName = col<std::string>(row, "provider_name");
    e.version = col<std::optional<std::string>>(row, "version");
    e.lastCheck = col<std::optional<DateTime>>(row, "last_check");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace app::core::database
