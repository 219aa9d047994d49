// The engine's configuration codec as the builders use it: configuration text to the engine's
// typed model and back, and the engine's check of a configuration.
#pragma once

#include <string>
#include <string_view>

#include "engine/option/options.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

// Decodes engine configuration text strictly (an unknown key or a wrong type is an error naming
// its path).
hcommon::Result<engine::option::Options> DecodeEngineOptions(std::string_view text);

// Encodes a configuration with the engine's codec as compact JSON text.
hcommon::Result<std::string> EncodeEngineOptions(const engine::option::Options& options);

// The engine's check of a configuration, without opening anything: the error names the problem.
hcommon::Status CheckEngineOptions(const engine::option::Options& options);

}  // namespace tarnwick::config
