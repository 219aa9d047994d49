#include "tarnwick-core/profile/profile_store.h"

#include <filesystem>

#include "base/uuid.h"
#include "tarnwick-core/db/app_settings.h"
#include "tarnwick-core/profile/download.h"
#include "tarnwick-core/profile/profile_headers.h"
#include "tarnwick-core/hcommon/atomic_file.h"
#include "tarnwick-core/viruz/global_core.h"

namespace tarnwick::profile {
namespace {

using hcommon::fail;
using hcommon::Result;
using hcommon::Status;

// Ids name files: only the characters of a UUID's text form are accepted.
bool isSafeId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status coreCheck(const std::string& content) {
  viruz::ParseRequest request;
  request.content = content;
  auto parsed = viruz::GlobalCore().Parse(request);
  if (parsed.error) return std::unexpected(*parsed.error);
  return {};
}

}  // namespace

ProfileStore::ProfileStore(StoreDeps deps) : deps_(std::move(deps)) {
  if (!deps_.download) {
    deps_.download = [](const std::string& url) { return downloadProfileContent(url); };
  }
  if (!deps_.check) deps_.check = coreCheck;
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
  if (!deps_.newId) deps_.newId = base::randomUuid;
}

Result<std::optional<ProfileEntity>> ProfileStore::FindByUrl(const std::string& url) {
  auto table = db::GetTable<ProfileEntity>(deps_.tables);
  if (!table) return fail("error fetching profile by ID: " + table.error().message);
  auto all = table->All();
  if (!all) return fail("error fetching profile by ID: " + all.error().message);
  for (auto& p : *all) {
    if (p.url == url) return std::optional<ProfileEntity>(std::move(p));
  }
  return std::optional<ProfileEntity>();
}

Result<ProfileEntity> ProfileStore::GetByUrl(const std::string& url) {
  auto found = FindByUrl(url);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail("error fetching profile by ID: <nil>");
  return std::move(**found);
}

Status ProfileStore::UpdateContent(const std::string& id, const std::string& content) {
  if (!isSafeId(id)) return fail("invalid profile id");
  std::error_code ec;
  if (!std::filesystem::exists(deps_.profilesDir, ec)) {
    std::filesystem::create_directories(deps_.profilesDir, ec);
    if (ec) return fail("failed to create directory: " + ec.message());
    std::filesystem::permissions(deps_.profilesDir, std::filesystem::perms::owner_all, ec);
  }
  if (auto st = deps_.check(content); !st) return st;
  return hcommon::WriteFileAtomic(deps_.profilesDir + "/" + id + ".info", content, 0600);
}

Status ProfileStore::SetActiveProfile(const ProfileEntity& profile) {
  auto table = db::GetTable<db::AppSettings>(deps_.tables);
  if (!table) return std::unexpected(table.error());
  return table->UpdateInsert({db::AppSettings{db::kActiveProfile, profile.Id}});
}

Result<ProfileEntity> ProfileStore::AddByUrl(const std::string& url, const std::string& name,
                                             bool activate) {
  // A table that cannot be read is a failure, not an empty store: downloading again would add a
  // second record and content file for a URL that may well be stored.
  auto stored = FindByUrl(url);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);

  std::string id = deps_.newId();
  std::error_code ec;
  auto response = deps_.download(url);
  if (!response) return fail("error downloading profile: " + response.error().message);
  if (auto st = UpdateContent(id, response->Body); !st) {
    return fail("error updating profile content: " + st.error().message);
  }

  ProfileEntity profile;
  profile.Id = id;
  profile.url = url;
  profile.last_update =
      std::chrono::duration_cast<std::chrono::microseconds>(deps_.now().time_since_epoch()).count();
  Parse(profile, response->Header);
  if (!name.empty()) profile.name = name;

  auto table = db::GetTable<ProfileEntity>(deps_.tables);
  Status inserted = table ? table->UpdateInsert({profile}) : Status(std::unexpected(table.error()));
  if (!inserted) {
    // No record names the content file: it goes too, so nothing is left behind.
    std::filesystem::remove(deps_.profilesDir + "/" + id + ".info", ec);
    return fail("error inserting new profile into the database: " + inserted.error().message);
  }
  if (activate) (void)SetActiveProfile(profile);
  return profile;
}

Result<ProfileEntity> AddByUrl(const std::string& url, const std::string& name, bool activate) {
  return ProfileStore().AddByUrl(url, name, activate);
}

}  // namespace tarnwick::profile
