// Profile content to engine configuration on the legacy path: the content may be an engine
// configuration, one outbound, a list of outbounds (JSON with comments) or a Clash subscription
// (YAML). The result is brought into the older configuration form and checked by the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/option/options.h"
#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/config/import_left_out.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

// Converts `content` to configuration text. Without options the defaults hold; of the options
// only "enable-full-config" matters here (keep the whole document instead of its servers: the
// outbounds and endpoints). With `leftOut`, it receives the servers of a Clash subscription that
// did not convert (none for other content).
hcommon::Result<std::string> ParseConfigContent(std::string_view content,
                                                const CoreOptions* options,
                                                std::vector<LeftOutServer>* leftOut = nullptr);

// What `ParseConfigContent` gives, with the same errors, as the engine's typed model: the
// conversion decodes the configuration once and does not encode it.
hcommon::Result<engine::option::Options> ParseConfigContentToOptions(std::string_view content,
                                                                     const CoreOptions* options);

// `ParseConfigContentToOptions`, then the legacy builder over the result.
hcommon::Result<engine::option::Options> ConvertLegacyContentToRuntimeOptions(
    std::string_view content, const CoreOptions* options);

// Whether `content` is a Clash subscription rather than an engine configuration: a JSON object
// listing Clash members ("proxies", "proxy-groups") and none of an engine configuration's, or text
// that is not JSON with a line opening the top-level "proxies" key.
bool IsClashSubscription(std::string_view content);

// Reads the file at `path` and converts its content with the default options. The current
// directory of the process is left as it is.
hcommon::Result<std::string> ParseConfig(const std::string& path);

}  // namespace tarnwick::config
