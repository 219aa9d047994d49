// The files a full configuration's engine writes while it runs: its log lines and the cache of
// the groups' selections. A profile that names no log output still logs to the core's log file
// (CoreOptions "log-file"), where the app's log page reads; and every run keeps the selector
// choices in the cache file, so the chosen server survives reconnects and restarts. What the
// profile sets itself is kept. "None" arguments are null pointers; nothing here fails.
#pragma once

#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/config/engine_config.h"

namespace tarnwick::config {

// The cache file the core keeps selections in, relative to the working directory.
inline constexpr char kSelectionCacheFile[] = "data/clash.db";

// A "log" section (or none) without "output" that does not set "disabled" gets the core's log
// file as its output; an empty log file leaves it as it is.
void ApplyOfficialLogOutput(EngineConfig* configuration, const CoreOptions* options);

// Without an "experimental.cache_file" section, adds one that is enabled at
// `kSelectionCacheFile`; an existing section is kept as the profile wrote it.
void ApplyOfficialSelectionCache(EngineConfig* configuration);

}  // namespace tarnwick::config
