// The profile store: every query and write on the table `profile_entries`, keeping the rule that
// at most one row is active. Each write is one transaction, so watchers never see two active
// rows; a database error is thrown to the caller. `ProfileDao` is the implementation over the
// app database. Main loop thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/database/app_database.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/model/profile_entity.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/stream.h"

namespace app::features::profile {

using core::database::ProfileEntriesCompanion;
using core::database::ProfileEntry;

class ProfileDataSource {
 public:
  virtual ~ProfileDataSource() = default;
  virtual std::optional<ProfileEntry> getById(const std::string& id) = 0;
  // The first row whose name equals `name` exactly.
  virtual std::optional<ProfileEntry> getByName(const std::string& name) = 0;
  // The first remote row whose URL contains `text` (ASCII letters in either case); `text`'s own
  // "%", "_" and "\" match only themselves.
  virtual std::optional<ProfileEntry> getByUrl(const std::string& text) = 0;
  // The first row whose URL is exactly `url`.
  virtual std::optional<ProfileEntry> getByExactUrl(const std::string& url) = 0;
  // All rows: by the sort key, then the active one first, then the usable ones (traffic left and
  // not expired, as of the moment of this call) first. Emitted again after every change.
  virtual tk::Stream<std::vector<ProfileEntry>> watchAll(ProfilesSort sort, SortMode mode) = 0;
  virtual tk::Stream<std::optional<ProfileEntry>> watchActiveProfile() = 0;
  virtual tk::Stream<std::int64_t> watchProfilesCount() = 0;
  // One transaction: an active row first clears every active flag.
  virtual void insert(const ProfileEntriesCompanion& row) = 0;
  // One transaction: an active row first clears every active flag (also when no row has `id`);
  // then the row is updated and its last_update set to now. Answers the rows changed.
  virtual int edit(const std::string& id, ProfileEntriesCompanion row) = 0;
  virtual int deleteById(const std::string& id) = 0;
};

class ProfileDao final : public ProfileDataSource, public core::logger::InfraLogger {
 public:
  // `database` and `clock` must outlive this; `clock.wallNow()` is "now".
  ProfileDao(core::database::AppDatabase& database, tk::Clock& clock = tk::Clock::system());

  std::optional<ProfileEntry> getById(const std::string& id) override;
  std::optional<ProfileEntry> getByName(const std::string& name) override;
  std::optional<ProfileEntry> getByUrl(const std::string& text) override;
  std::optional<ProfileEntry> getByExactUrl(const std::string& url) override;
  tk::Stream<std::vector<ProfileEntry>> watchAll(ProfilesSort sort, SortMode mode) override;
  tk::Stream<std::optional<ProfileEntry>> watchActiveProfile() override;
  tk::Stream<std::int64_t> watchProfilesCount() override;
  void insert(const ProfileEntriesCompanion& row) override;
  int edit(const std::string& id, ProfileEntriesCompanion row) override;
  int deleteById(const std::string& id) override;

  // `text` with the LIKE wildcards and the escape character escaped by "\".
  static std::string escapeLike(const std::string& text);

 private:
  std::optional<ProfileEntry> first(const std::string& where, const std::vector<tk::sql::Value>& p);

  core::database::AppDatabase& database_;
  tk::Clock& clock_;
};

// A partial row that only sets the active flag.
inline ProfileEntriesCompanion activeFlag(bool active) {
  ProfileEntriesCompanion c;
  c.active = active;
  return c;
}

// Rows to profiles and back.
// Remote: every column present (NULL where the profile has no value). Local: id, type, active,
// name and last_update only, so an update never touches the other columns.
ProfileEntriesCompanion toEntry(const ProfileEntity& profile);
// Fails (std::runtime_error) on a remote row without a URL.
ProfileEntity toEntity(const ProfileEntry& row);
// The subscription figures and test URL of a remote profile (NULL where it has none).
ProfileEntriesCompanion subInfoPatch(const RemoteProfileEntity& profile);

}  // namespace app::features::profile
