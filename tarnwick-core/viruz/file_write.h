// Replacing a file whole: the text goes to a temporary file in the same directory, is flushed and
// renamed over the target, so a crash or a full disk never leaves half a file. Missing parent
// directories are created with mode 0700.
#pragma once

#include <string>
#include <sys/types.h>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::viruz {

hcommon::Status WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode);

// The whole file, or the error "open <path>: <reason>".
hcommon::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tarnwick::viruz
