// What the service needs of the configuration builder: the core options (opaque here, owned by
// the builder), reading an options document over them, and the three ways a profile becomes an
// engine configuration. The configuration is the engine's typed model from its one decode on: the
// builders change it in place and a start encodes it once (ToJson).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/option/options.h"
#include "tarnwick-core/config/import_left_out.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::viruz {

using EngineOptions = engine::option::Options;

// One set of core options. Values are never changed once they are the current options.
class CoreOptionsValue {
 public:
  virtual ~CoreOptionsValue() = default;
  virtual std::shared_ptr<CoreOptionsValue> Clone() const = 0;
  // "execute-config-as-is": a profile is a complete engine configuration.
  virtual bool ExecuteConfigAsIs() const = 0;
  // "connection-test-url": where URL tests of single outbounds go; empty for the engine's own.
  virtual std::string ConnectionTestUrl() const { return {}; }
  // "web-secret": the secret the user gave the engine's API; empty for none.
  virtual std::string ApiSecret() const { return {}; }
};

class ConfigBuilder {
 public:
  virtual ~ConfigBuilder() = default;
  // A new record holding every default.
  virtual std::shared_ptr<CoreOptionsValue> DefaultCoreOptions() = 0;
  // Lays the options document over `options` (keys present replace their fields, the others keep
  // theirs), then decodes the "wireguard-config" texts of "warp" and "warp2". Returns the first
  // decoding error; what decoded before it stays in `options`.
  virtual hcommon::Status ReadDocument(CoreOptionsValue& options, const std::string& document) = 0;
  // The full-configuration path: the content is a complete engine configuration.
  virtual hcommon::Result<EngineOptions> ParseOfficialRuntimeOptions(
      const std::string& content, const CoreOptionsValue* options) = 0;
  // The full-configuration path's steps after the decode, on a configuration built in this process
  // (the command line's run), in place.
  virtual hcommon::Status PrepareBuiltConfig(EngineOptions& configuration,
                                             const CoreOptionsValue* options) = 0;
  // The legacy path: convert the profile content, then generate the runtime configuration.
  virtual hcommon::Result<EngineOptions> ConvertLegacyContentToRuntimeOptions(
      const std::string& content, const CoreOptionsValue& options) = 0;
  // Converts profile content into the configuration text a profile file keeps; `leftOut`
  // receives the servers of the content that did not convert.
  virtual hcommon::Result<std::string> ParseConfigContent(
      const std::string& content, const CoreOptionsValue* options,
      std::vector<config::LeftOutServer>& leftOut) = 0;
  // The configuration encoded as JSON indented by two spaces with one final newline.
  virtual hcommon::Result<std::string> ToJson(const EngineOptions& configuration) = 0;
  // Writes `text` (a ToJson text) to `path`, replacing the file atomically, readable by its owner
  // alone.
  virtual hcommon::Status SaveCurrentConfig(const std::string& path, const std::string& text) = 0;
};

}  // namespace tarnwick::viruz
