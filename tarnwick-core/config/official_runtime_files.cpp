#include "tarnwick-core/config/official_runtime_files.h"

namespace tarnwick::config {

void ApplyOfficialLogOutput(engine::option::Options* configuration) {
  if (configuration == nullptr) return;
  auto& log = configuration->log;
  if (!log) log.emplace();
  if (log->disabled || !log->output.empty()) return;
  log->output = kTailedLogFile;
}

void ApplyOfficialSelectionCache(engine::option::Options* configuration) {
  if (configuration == nullptr) return;
  auto& experimental = configuration->experimental;
  if (!experimental) experimental.emplace();
  if (experimental->cacheFile) return;
  engine::option::CacheFileOptions cache;
  cache.enabled = true;
  cache.path = kSelectionCacheFile;
  experimental->cacheFile = std::move(cache);
}

}  // namespace tarnwick::config
