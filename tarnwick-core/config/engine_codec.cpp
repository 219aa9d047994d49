#include "tarnwick-core/config/engine_codec.h"

#include "engine/option/check.h"
#include "engine/option/codec.h"

namespace tarnwick::config {
namespace {

hcommon::Result<engine::option::Options> decodeTyped(const EngineConfig& configuration) {
  auto options = engine::option::decodeOptionsJson(configuration);
  if (!options) return hcommon::fail(options.error().message);
  return std::move(*options);
}

}  // namespace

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

hcommon::Result<EngineConfig> DecodeEngineConfig(std::string_view text) {
  auto options = DecodeEngineOptions(text);
  if (!options) return std::unexpected(options.error());
  return engine::option::encodeOptions(*options);
}

hcommon::Result<std::string> EncodeEngineConfig(const EngineConfig& configuration) {
  auto options = decodeTyped(configuration);
  if (!options) return std::unexpected(options.error());
  return EncodeEngineOptions(*options);
}

hcommon::Status CheckEngineConfig(const EngineConfig& configuration) {
  auto options = decodeTyped(configuration);
  if (!options) return std::unexpected(options.error());
  return CheckEngineOptions(*options);
}

}  // namespace tarnwick::config
