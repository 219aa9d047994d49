// The engine's configuration codec as the builders use it: configuration text to a configuration
// document and back, and the engine's check of a configuration.
#pragma once

#include <string>
#include <string_view>

#include "engine/option/options.h"
#include "tarnwick-core/config/engine_config.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

// Decodes engine configuration text strictly (an unknown key or a wrong type is an error naming
// its path) and gives the document in the engine's own encoding (fixed member order, empty fields
// left out).
hcommon::Result<EngineConfig> DecodeEngineConfig(std::string_view text);

// Encodes a configuration with the engine's codec as compact JSON text; a document the codec
// cannot read is an error.
hcommon::Result<std::string> EncodeEngineConfig(const EngineConfig& configuration);

// The engine's check of a configuration, without opening anything: the error names the problem.
hcommon::Status CheckEngineConfig(const EngineConfig& configuration);

// The same three steps on the engine's typed options, for a caller that patches the typed value
// between them: decoding and checking give the messages of the functions above.
hcommon::Result<engine::option::Options> DecodeEngineOptions(std::string_view text);
hcommon::Result<std::string> EncodeEngineOptions(const engine::option::Options& options);
hcommon::Status CheckEngineOptions(const engine::option::Options& options);

}  // namespace tarnwick::config
