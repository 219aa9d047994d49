// Start-up care of the app's data directory (the application-support directory, which also holds
// the core's files): everything in it may hold a credential (subscription URLs with their tokens,
// profiles with server passwords, the session cookie), so it is made owner-only, and temporary
// files left by a write that was killed half-way are removed. Blocking; call before anything
// else writes there.
#pragma once

#include <filesystem>
#include <string>

namespace app::core::app_info {

// Directories of the tree become 0700 and files lose every group and other permission; symbolic
// links are left alone and not followed. Entries that cannot be changed are skipped.
void restrictToOwner(const std::filesystem::path& root);

// Whether `name` is the name of a temporary file the app, the core or the engine makes beside a
// file it replaces: "<name>.tmp-XXXXXX" (downloads, and the atomic writes of older builds),
// ".<name>.tmpXXXXXX" (base's atomic writes, which every layer uses) and "<profile id>.tmp.json"
// (a profile being fetched).
bool isStaleTemporaryName(const std::string& name);

// Removes every regular file of the tree whose name isStaleTemporaryName.
void removeStaleTemporaryFiles(const std::filesystem::path& root);

}  // namespace app::core::app_info
