// The files a full configuration's engine writes while it runs: its log lines and the cache of
// the groups' selections. A profile that names no log output still logs, to "box.log" in the
// working directory: the file the app's logs page and its runtime alerts tail (the core's own
// "log-file", "data/box.log", stays the legacy builder's). Every run keeps the selector choices
// in the cache file, so the chosen server survives reconnects and restarts. What the profile sets
// itself is kept. "None" arguments are null pointers; nothing here fails.
#pragma once

#include "engine/option/options.h"

namespace tarnwick::config {

// The cache file the core keeps selections in, relative to the working directory.
inline constexpr char kSelectionCacheFile[] = "data/clash.db";

// The engine log the app tails, relative to the working directory.
inline constexpr char kTailedLogFile[] = "box.log";

// A "log" section (or none) without "output" (or with an empty one) that does not set
// "disabled" gets `kTailedLogFile` as its output.
void ApplyOfficialLogOutput(engine::option::Options* configuration);

// Without an "experimental.cache_file" section, adds one that is enabled at
// `kSelectionCacheFile`; an existing section is kept as the profile wrote it.
void ApplyOfficialSelectionCache(engine::option::Options* configuration);

}  // namespace tarnwick::config
