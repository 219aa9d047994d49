// The command line's own profile store, apart from the app's database: each profile added by its
// URL is downloaded once, checked, kept as "<profiles dir>/<id>.info" (owner-only, it holds the
// servers' credentials) and recorded in the "ProfileEntity" table. The store only grows: adding
// a URL that is already stored returns the stored record untouched. Blocking; calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tarnwick-core/db/table.h"
#include "tarnwick-core/hcommon/error.h"
#include "tarnwick-core/hcommon/request.h"
#include "tarnwick-core/profile/profile_entity.h"

namespace tarnwick::profile {

struct StoreDeps {
  db::TableOptions tables;  // "data" under the current directory by default
  std::string profilesDir = "data/profiles";
  // The download; downloadProfileContent with its default settings when empty.
  std::function<hcommon::Result<hcommon::request::Response>(const std::string&)> download;
  // The content check; the core's Parse of the content alone when empty.
  std::function<hcommon::Status(const std::string&)> check;
  std::function<std::chrono::system_clock::time_point()> now;  // the system clock when empty
  std::function<std::string()> newId;                          // a random version-4 UUID when empty
};

class ProfileStore {
 public:
  explicit ProfileStore(StoreDeps deps = {});

  hcommon::Result<ProfileEntity> AddByUrl(const std::string& url, const std::string& name,
                                          bool activate);
  // The first stored record whose url equals `url` byte for byte; nothing when none does, a
  // failure when the table cannot be read.
  hcommon::Result<std::optional<ProfileEntity>> FindByUrl(const std::string& url);
  // FindByUrl with "not stored" as a failure too.
  hcommon::Result<ProfileEntity> GetByUrl(const std::string& url);
  // Checks `content`, then replaces "<profiles dir>/<id>.info" with it.
  hcommon::Status UpdateContent(const std::string& id, const std::string& content);
  // Records the profile's id under "active_profile" in the settings table.
  hcommon::Status SetActiveProfile(const ProfileEntity& profile);

 private:
  StoreDeps deps_;
};

// The store in the current directory with the real download.
hcommon::Result<ProfileEntity> AddByUrl(const std::string& url, const std::string& name,
                                        bool activate);

}  // namespace tarnwick::profile
