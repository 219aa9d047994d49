// The engine's configuration codec as the builders use it: configuration text to a configuration
// document and back, and the engine's check of a configuration.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick-core/config/engine_config.h"
#include "tarnwick-core/config/result.h"

namespace tarnwick::config {

// Decodes engine configuration text: a JSON object in the engine's format.
Result<EngineConfig> DecodeEngineConfig(std::string_view text);

// Encodes a configuration as compact JSON text.
Result<std::string> EncodeEngineConfig(const EngineConfig& configuration);

// The engine's check of a configuration, without opening anything: the error names the problem.
Status CheckEngineConfig(const EngineConfig& configuration);

}  // namespace tarnwick::config
