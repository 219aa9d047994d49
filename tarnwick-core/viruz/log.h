// The core's one log function and the engine's default logger. A core log line is
// "<LEVEL> <TYPE> <message>" and goes, whole, to standard output and to standard error; the
// engine's default logger writes its own lines to standard error and drops debug lines. Messages
// quote outside texts (server names, profiles): both write them as UTF-8 with their control
// characters escaped (base/log_text.h), so a message is one line and a terminal obeys none of it.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick-core/viruz/records.h"

namespace tarnwick::viruz {

struct LogMessage {
  LogLevel level = LogLevel::DEBUG;
  LogType type = LogType::CORE;
  std::string message;
  Timestamp time;
};

// Levels of the engine's own loggers, most severe first.
enum class EngineLogLevel { PANIC, FATAL, ERROR, WARN, INFO, DEBUG, TRACE };

// Writes "<LEVEL> <TYPE> <message>\n" to standard output and standard error, each in one write.
void WriteCoreLogLine(LogLevel level, LogType type, std::string_view message);

// The engine's default logger: "<time> <LEVEL> <message>" on standard error, info and above.
void EngineDefaultLog(EngineLogLevel level, std::string_view message);

// The core level an engine log line is recorded with; panic and trace have no core level and
// become the number 5.
LogLevel CoreLevelOf(EngineLogLevel level);

}  // namespace tarnwick::viruz
