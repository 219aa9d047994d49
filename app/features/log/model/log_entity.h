// One parsed line of the core log: the level that starts its text, the local time of its time
// columns, and the rest of the line trimmed. A value type; equality compares every field.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/core/model/log_level.h"

namespace app::features::log {

// The log page speaks of the core's levels.
using core::model::kLogLevelChoices;
using core::model::LogLevel;

using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;

struct LogEntity {
  std::optional<LogLevel> level;
  std::optional<LocalTime> time;
  std::string message;

  bool operator==(const LogEntity&) const = default;
  // "LogEntity(level: <level>, time: <time>, message: <message>)".
  std::string toString() const;
};

// The upper-case name a level has in a line of the core log ("WARN").
std::string upperName(LogLevel level);
// "YYYY-MM-DD HH:MM:SS.mmm".
std::string formatLocalTime(LocalTime time);

}  // namespace app::features::log
