// A lenient JSON reader for profile content: comments ("#" and "//" to the end of the line, "/*"
// to "*/") are skipped, marks inside double- or single-quoted strings are text, and only the first
// JSON value is read (whatever follows it is ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-core/config/engine_config.h"

namespace tarnwick::config {

// The text with every comment replaced by blanks (line breaks kept).
std::string StripJsonComments(std::string_view text);

// The first JSON value of `text` once comments are skipped, or none when it does not decode; then
// `reason`, when given, says why ("<what went wrong> at line L").
std::optional<EngineConfig> DecodeFirstJsonValue(std::string_view text,
                                                 std::string* reason = nullptr);

}  // namespace tarnwick::config
