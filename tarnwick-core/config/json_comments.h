// A lenient JSON reader for profile content: comments are skipped (base/json_comments.h) and only
// the first JSON value is read (whatever follows it is ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-core/config/engine_config.h"

namespace tarnwick::config {

// The first JSON value of `text` once comments are skipped, or none when it does not decode; then
// `reason`, when given, says why ("<what went wrong> at line L").
std::optional<EngineConfig> DecodeFirstJsonValue(std::string_view text,
                                                 std::string* reason = nullptr);

}  // namespace tarnwick::config
