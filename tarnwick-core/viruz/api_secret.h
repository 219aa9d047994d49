// The secret of the engine's HTTP API when the options give none: one drawn from the secure random
// source and kept owner-only in "data/web-secret" below the run's directory, so every start from
// that directory (the command line's run and the app's connect) serves the same one and no printed
// or logged text needs to carry it. Not thread-safe against another writer of the same file.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::viruz {

// Where the kept secret lives, below the run's directory.
inline constexpr std::string_view kKeptApiSecretFile = "data/web-secret";

// `given` when it is not empty; otherwise the secret kept below `directory`, made and kept there
// (mode 0600) the first time. `generated` tells the caller the secret is the kept one.
hcommon::Result<std::string> ApiSecretFor(const std::string& given, const std::string& directory,
                                          bool& generated);

}  // namespace tarnwick::viruz
