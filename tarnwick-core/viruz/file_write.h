// Replacing a file whole: the text goes to a temporary file in the same directory, is flushed and
// renamed over the target, so a crash or a full disk never leaves half a file. Missing parent
// directories are created with mode 0700. An existing target that is not a regular file (a device
// such as /dev/null, a pipe) is written in place instead, so the node itself stays what it is.
#pragma once

#include <string>
#include <sys/types.h>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::viruz {

hcommon::Status WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode);

}  // namespace tarnwick::viruz
