#include "tarnwick-core/config/engine_codec.h"

#include "engine/option/check.h"
#include "engine/option/codec.h"

namespace tarnwick::config {
namespace {

Result<engine::option::Options> decodeTyped(const EngineConfig& configuration) {
  auto options = engine::option::decodeOptionsJson(configuration);
  if (!options) return Fail(options.error().message);
  return std::move(*options);
}

}  // namespace

Result<EngineConfig> DecodeEngineConfig(std::string_view text) {
  auto options = engine::option::decodeOptions(text);
  if (!options) return Fail(options.error().message);
  return engine::option::encodeOptions(*options);
}

Result<std::string> EncodeEngineConfig(const EngineConfig& configuration) {
  auto options = decodeTyped(configuration);
  if (!options) return std::unexpected(options.error());
  try {
    return engine::option::encodeOptionsText(*options, -1);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Status CheckEngineConfig(const EngineConfig& configuration) {
  auto options = decodeTyped(configuration);
  if (!options) return std::unexpected(options.error());
  auto checked = engine::option::checkOptions(*options);
  if (!checked) return Fail(checked.error().message);
  return {};
}

}  // namespace tarnwick::config
