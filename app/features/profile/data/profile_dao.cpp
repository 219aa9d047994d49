/*
 * Answers the profile queries with SQL and maps rows to profile entities and back. The reads that
 * return rows share one SELECT, so the row decoder always meets the same column list; single
 * look-ups go through one helper, while the watchers hand their query and a mapper to the
 * database's streams. Writes run in transactions, and a write that sets the active flag first
 * clears it on every row. The mappers at the end decide which columns a write touches at all.
 */
#include <stdexcept>

#include "app/features/profile/data/profile_data_source.h"

namespace app::features::profile {
namespace {

using core::database::ProfileEntries;
using tk::sql::Value;
namespace db = core::database;

std::string selectRows() {
  return std::string("SELECT ") + ProfileEntries::columnList() + " FROM \"profile_entries\"";
}

std::vector<ProfileEntry> rows(const std::vector<tk::sql::Row>& found) {
  std::vector<ProfileEntry> out;
  out.reserve(found.size());
  for (auto& r : found) out.push_back(ProfileEntries::fromRow(r));
  return out;
}

}  // namespace

ProfileDao::ProfileDao(core::database::AppDatabase& database, tk::Clock& clock)
    : database_(database), clock_(clock) {}

// Each special character gets a backslash in front, so "x_y%z" becomes "x\_y\%z". The backslash
// itself must be escaped too, because the query in `getByUrl` names it as the ESCAPE character.
std::string ProfileDao::escapeLike(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `where` becomes part of the SQL text, so pass only fixed conditions and hand values over in
// `params`. There is no ORDER BY: when several rows match, which one comes back is not defined.
std::optional<ProfileEntry> ProfileDao::first(const std::string& where,
                                              const std::vector<Value>& params) {
  auto row = database_.db().queryOne(selectRows() + " WHERE " + where + " LIMIT 1", params);
  if (!row) return std::nullopt;
  return ProfileEntries::fromRow(*row);
}

std::optional<ProfileEntry> ProfileDao::getById(const std::string& id) {
  return first("\"id\" = ?", {Value(id)});
}

std::optional<ProfileEntry> ProfileDao::getByName(const std::string& name) {
  return first("\"name\" = ?", {Value(name)});
}

// A NULL URL makes LIKE yield NULL, so local rows do not match. An empty `text` gives the pattern
// "%%", which matches any row that has a URL.
std::optional<ProfileEntry> ProfileDao::getByUrl(const std::string& text) {
  return first("\"url\" LIKE ? ESCAPE '\\'", {Value("%" + escapeLike(text) + "%")});
}

std::optional<ProfileEntry> ProfileDao::getByExactUrl(const std::string& url) {
  return first("\"url\" = ?", {Value(url)});
}

// The active flag and usability only break ties of the sort key. In the usable test, 10 of 100
// bytes divides to 0 and passes, 100 of 100 gives 1 and fails, and a NULL result, as from a total
// of 0 or missing figures, passes. A NULL expiry passes too.
tk::Stream<std::vector<ProfileEntry>> ProfileDao::watchAll(ProfilesSort sort, SortMode mode) {
  std::string column = sort == ProfilesSort::name ? "\"name\"" : "\"last_update\"";
  std::string direction = mode == SortMode::ascending ? "ASC" : "DESC";
  // Usable: traffic left (integer division: below the allowance) and not expired as of now.
  std::string usable =
      "(((\"download\" + \"upload\") / \"total\" IS NULL OR (\"download\" + \"upload\") / "
      "\"total\" < 1) AND ((\"expire\" <= ?) IS NULL OR NOT (\"expire\" <= ?)))";
  // Taken once per call, so later emissions of the same stream still compare with this moment. It
  // is bound twice because the usable test has two placeholders.
  std::string now = tk::sql::formatDateTime(localNow(clock_.wallNow()));
  return database_.db().watch<std::vector<ProfileEntry>>(
      selectRows() + " ORDER BY " + column + " " + direction + ", \"active\" DESC, " + usable +
          " DESC",
      {Value(now), Value(now)}, rows);
}

tk::Stream<std::optional<ProfileEntry>> ProfileDao::watchActiveProfile() {
  return database_.db().watch<std::optional<ProfileEntry>>(
      selectRows() + " WHERE \"active\" = 1 LIMIT 1", {},
      [](const std::vector<tk::sql::Row>& r) -> std::optional<ProfileEntry> {
        if (r.empty()) return std::nullopt;
        return ProfileEntries::fromRow(r.front());
      });
}

tk::Stream<std::int64_t> ProfileDao::watchProfilesCount() {
  // COUNT without GROUP BY yields exactly one row even for an empty table, so `at(0)` holds.
  return database_.db().watch<std::int64_t>(
      "SELECT COUNT(\"id\") AS n FROM \"profile_entries\"", {},
      [](const std::vector<tk::sql::Row>& r) { return r.at(0).get<std::int64_t>(0); });
}

// The clearing must come before the insert, or it would wipe the new row's own flag. Sharing one
// transaction keeps the old active row if the insert fails.
void ProfileDao::insert(const ProfileEntriesCompanion& row) {
  database_.db().transaction([&] {
    if (row.active && *row.active) {
      database_.db().execute("UPDATE \"profile_entries\" SET \"active\" = 0");
    }
    database_.profileEntries().insert(row);
  });
}

int ProfileDao::edit(const std::string& id, ProfileEntriesCompanion row) {
  // Overwrites any `lastUpdate` the caller set; `row` is a copy, so the caller's object stays as
  // it was.
  row.lastUpdate = localNow(clock_.wallNow());
  return database_.db().transaction([&] {
    if (row.active && *row.active) {
      database_.db().execute("UPDATE \"profile_entries\" SET \"active\" = 0");
    }
    return database_.profileEntries().update(id, row);
  });
}

int ProfileDao::deleteById(const std::string& id) {
  return database_.db().transaction([&] { return database_.profileEntries().remove(id); });
}

ProfileEntriesCompanion toEntry(const ProfileEntity& profile) {
  ProfileEntriesCompanion c = ProfileEntriesCompanion::insert(
      profile.id(), profile.type(), profile.active(), profile.name(), profile.lastUpdate());
  // For a local profile this block is skipped and the remote columns stay unset, which leaves them
  // out of the write.
  if (auto* r = profile.remote()) {
    ProfileEntriesCompanion figures = subInfoPatch(*r);
    c.url = std::optional<std::string>(r->url);
    c.updateInterval = r->options ? std::optional<db::Seconds>(r->options->updateInterval)
                                  : std::optional<db::Seconds>();
    c.upload = figures.upload;
    c.download = figures.download;
    c.total = figures.total;
    c.expire = figures.expire;
    c.webPageUrl = figures.webPageUrl;
    c.supportUrl = figures.supportUrl;
    c.testUrl = figures.testUrl;
  }
  return c;
}

ProfileEntriesCompanion subInfoPatch(const RemoteProfileEntity& profile) {
  ProfileEntriesCompanion c;
  const auto& s = profile.subInfo;
  using Int = std::optional<std::int64_t>;
  using Text = std::optional<std::string>;
  // The typed empty value writes NULL. A bare nullopt would leave the column unset instead, and an
  // update would keep the old figure.
  c.upload = s ? Int(s->upload) : Int();
  c.download = s ? Int(s->download) : Int();
  c.total = s ? Int(s->total) : Int();
  c.expire = s ? std::optional<DateTime>(s->expire) : std::optional<DateTime>();
  c.webPageUrl = s ? s->webPageUrl : Text();
  c.supportUrl = s ? s->supportUrl : Text();
  c.testUrl = profile.testUrl;
  return c;
}

ProfileEntity toEntity(const ProfileEntry& row) {
  if (row.type == db::ProfileType::local) {
    return LocalProfileEntity{row.id, row.active, row.name, row.lastUpdate, row.testUrl};
  }
  if (!row.url) throw std::runtime_error("remote profile [" + row.id + "] has no url");
  RemoteProfileEntity r{row.id, row.active, row.name, *row.url, row.lastUpdate, row.testUrl};
  if (row.updateInterval) r.options = ProfileOptions{*row.updateInterval};
  // The four figures are needed together: with upload 1, download 2, total 3 and a NULL expiry the
  // profile gets no `subInfo`, and the row's web page and support URLs are not carried over
  // either.
  if (row.upload && row.download && row.total && row.expire) {
    r.subInfo = SubscriptionInfo{*row.upload, *row.download,  *row.total,
                                 *row.expire, row.webPageUrl, row.supportUrl};
  }
  return r;
}

}  // namespace app::features::profile
