// The engine configuration the builders produce and normalise: a JSON document in the engine's
// configuration format, its members kept in the order they are written.
#pragma once

#include <nlohmann/json.hpp>

namespace tarnwick::config {

using EngineConfig = nlohmann::ordered_json;

}  // namespace tarnwick::config
