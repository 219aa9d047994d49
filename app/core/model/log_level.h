// The app's log levels, in rising severity. A level is stored and sent to the core by its name
// ("warn"); a line of the core log starts with the upper-case name ("WARN").
#pragma once

#include <array>

#include "app/core/model/enum_table.h"

namespace app::core::model {

enum class LogLevel { trace, debug, info, warn, error, fatal, panic };

// The levels the options page and the logs page offer.
inline constexpr std::array<LogLevel, 4> kLogLevelChoices = {LogLevel::trace, LogLevel::debug,
                                                             LogLevel::info, LogLevel::warn};

template <>
struct EnumTable<LogLevel> {
  using L = LogLevel;
  static constexpr std::string_view typeName = "LogLevel";
  static constexpr std::array<EnumMember<L>, 7> members = {{{L::trace, "trace", "trace"},
                                                            {L::debug, "debug", "debug"},
                                                            {L::info, "info", "info"},
                                                            {L::warn, "warn", "warn"},
                                                            {L::error, "error", "error"},
                                                            {L::fatal, "fatal", "fatal"},
                                                            {L::panic, "panic", "panic"}}};
};

}  // namespace app::core::model
