// Replacing a file whole by base::writeFileAtomically: the text goes to a temporary file in the
// same directory, is flushed and renamed over the target, so a crash or a full disk never leaves
// half a file. Missing parent directories are created with mode 0700. An existing target that is
// not a regular file (a device such as /dev/null, a pipe) is written in place instead, so the node
// itself stays what it is.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "base/atomic_file.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::hcommon {

// The step of a replacement that failed and the errno it left.
using FileStep = base::FileStep;
using FileFault = base::FileError;

// The replacement itself, for callers that word the failure themselves.
std::expected<void, FileFault> ReplaceFile(const std::string& path, const std::string& text,
                                           mode_t mode);

// The replacement with the failure as "open|write|rename <path>: <reason>".
Status WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode);

}  // namespace tarnwick::hcommon
