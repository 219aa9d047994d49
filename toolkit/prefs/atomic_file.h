// Replacing a file so that a crash, a kill or a full disk leaves either the old or the new
// content, never a mix: the data goes to a temporary file beside the target ("<name>.tmp-XXXXXX"),
// is flushed to disk, then renamed over the target, and the directory is flushed too.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <sys/types.h>

namespace tk {

struct AtomicWriteOptions {
  mode_t mode = 0600;  // permissions of the new file
  // Called after the temporary file is complete and flushed, before the rename (fault tests).
  std::function<void(const std::filesystem::path& temp)> beforeRename{};
};

// Throws std::system_error naming the path on failure; the target is then untouched and the
// temporary file removed.
void writeFileAtomically(const std::filesystem::path& target, std::string_view data,
                         const AtomicWriteOptions& options = {});

// Removes temporary files that an interrupted `writeFileAtomically` of `target` left behind.
void removeStaleTemporaries(const std::filesystem::path& target);

}  // namespace tk
