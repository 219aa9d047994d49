// An untyped JSON document in the engine's configuration format (a profile as its user wrote it,
// before its one decode into the engine's typed model), its members kept in the order they are
// written.
#pragma once

#include <nlohmann/json.hpp>

namespace tarnwick::config {

using EngineConfig = nlohmann::ordered_json;

}  // namespace tarnwick::config
