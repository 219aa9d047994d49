#include "tarnwick-core/config/engine_codec.h"

#include "engine/option/check.h"
#include "engine/option/codec.h"

namespace tarnwick::config {

hcommon::Result<engine::option::Options> DecodeEngineOptions(std::string_view text) {
  auto options = engine::option::decodeOptions(text);
  if (!options) return hcommon::fail(options.error().message);
  return std::move(*options);
}

hcommon::Result<std::string> EncodeEngineOptions(const engine::option::Options& options) {
  try {
    return engine::option::encodeOptionsText(options, -1);
  } catch (const nlohmann::json::exception& e) {
    return hcommon::fail(e.what());
  }
}

hcommon::Status CheckEngineOptions(const engine::option::Options& options) {
  auto checked = engine::option::checkOptions(options);
  if (!checked) return hcommon::fail(checked.error().message);
  return {};
}

}  // namespace tarnwick::config
