// Replacing a file whole, so that a crash, a kill, a power cut or a full disk leaves either the
// old content or the new, never a mix: the bytes go to a temporary file beside the target
// (".<name>.tmpXXXXXX"), which is flushed to disk and renamed over the target, and the directory
// is flushed too. On failure the target is untouched and the temporary file removed. Callers
// choose the new file's permissions (0600 for files that hold secrets, the default) and whether
// missing parent directories are made. Thread-safe; writers of one target race as renames do.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct AtomicWriteOptions {
  mode_t mode = 0600;  // permissions of the new file
  // Missing parent directories are made with this mode (the umask applies); without it they must
  // exist.
  std::optional<mode_t> parentMode{};
  // Called with the temporary file complete and flushed, before the rename (fault tests). What it
  // throws is passed on after the temporary file is removed.
  std::function<void(const std::filesystem::path& temp)> beforeRename{};
};

// The step of a replacement that failed.
enum class FileStep { kOpen, kMode, kWrite, kSync, kClose, kRename };

struct FileError {
  std::filesystem::path path;  // the target
  FileStep step;
  int err;  // errno

  // "<step> <path>: <errno text>", the step as "open", "write" or "rename" (mode, sync and close
  // failures count as writing).
  std::string message() const;
};

std::expected<void, FileError> writeFileAtomically(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   const AtomicWriteOptions& options = {});

// Throws std::system_error (the errno, and message() as its text) when `result` is an error.
void throwOnFileError(const std::expected<void, FileError>& result);

// Removes the temporary files that interrupted writes of `path` left beside it.
void removeStaleTemporaries(const std::filesystem::path& path);

}  // namespace base
