#include "tarnwick-core/config/official_runtime_files.h"

namespace tarnwick::config {

void ApplyOfficialLogOutput(EngineConfig* configuration) {
  if (configuration == nullptr || !configuration->is_object()) return;
  auto log = configuration->find("log");
  if (log == configuration->end()) {
    (*configuration)["log"] = EngineConfig::object();
    log = configuration->find("log");
  }
  if (!log->is_object()) return;  // the engine's decoder reports it
  if (auto disabled = log->find("disabled");
      disabled != log->end() && disabled->is_boolean() && disabled->get<bool>()) {
    return;
  }
  auto output = log->find("output");
  if (output != log->end() && !(output->is_string() && output->get<std::string>().empty())) return;
  (*log)["output"] = kTailedLogFile;
}

void ApplyOfficialSelectionCache(EngineConfig* configuration) {
  if (configuration == nullptr || !configuration->is_object()) return;
  auto experimental = configuration->find("experimental");
  if (experimental == configuration->end()) {
    (*configuration)["experimental"] = EngineConfig::object();
    experimental = configuration->find("experimental");
  }
  if (!experimental->is_object() || experimental->contains("cache_file")) return;
  (*experimental)["cache_file"] = {{"enabled", true}, {"path", kSelectionCacheFile}};
}

}  // namespace tarnwick::config
