// Start-up care of the core's own directories (its data directory, with the tables, the profile
// contents and the crash output, and its temporary directory): they may hold credentials, so the
// tree is made owner-only, and the temporary files of replacements killed half-way (see
// atomic_file.h) are removed. Blocking; call before the core writes there.
#pragma once

#include <string>

namespace tarnwick::hcommon {

// Directories of the tree become 0700 and files lose every group and other permission; symbolic
// links are neither changed nor followed. A missing `root` is nothing to do.
void RestrictTreeToOwner(const std::string& root);

// Removes the regular files of the tree named ".<name>.tmpXXXXXX", the temporary files of the
// core's and the engine's replacements.
void RemoveStaleTemporaryFiles(const std::string& root);

}  // namespace tarnwick::hcommon
