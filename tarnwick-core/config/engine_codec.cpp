#include "tarnwick-core/config/engine_codec.h"

namespace tarnwick::config {

Result<EngineConfig> DecodeEngineConfig(std::string_view text) {
  EngineConfig doc;
  try {
    doc = EngineConfig::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_object()) return Fail(std::string("configuration is not an object, but ") + doc.type_name());
  return doc;
}

Result<std::string> EncodeEngineConfig(const EngineConfig& configuration) {
  try {
    return configuration.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace tarnwick::config
