// The command line's core-settings file: a JSON file in the format of the core options document,
// read into a record that starts empty (not over the defaults), so a key the file leaves out is
// false, 0 or the empty text. A file without "execute-config-as-is": true therefore sends the
// commands down the legacy build path.
#pragma once

#include <string>

#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::viruz {

// Reads and decodes the file at `path` (relative to the current directory). The WARP
// "wireguard-config" texts are decoded into their records. A read or decode error is returned.
hcommon::Result<config::CoreOptions> ReadCoreOptionsAt(const std::string& path);

}  // namespace tarnwick::viruz
