#include "tarnwick-core/viruz/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "base/log_text.h"
#include "engine/log/utf8_text.h"

namespace tarnwick::viruz {
namespace {

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

const char* engineLevelName(EngineLogLevel level) {
  switch (level) {
    case EngineLogLevel::PANIC:
      return "PANIC";
    case EngineLogLevel::FATAL:
      return "FATAL";
    case EngineLogLevel::ERROR:
      return "ERROR";
    case EngineLogLevel::WARN:
      return "WARN";
    case EngineLogLevel::INFO:
      return "INFO";
    case EngineLogLevel::DEBUG:
      return "DEBUG";
    case EngineLogLevel::TRACE:
      return "TRACE";
  }
  return "?";
}

}  // namespace

void WriteCoreLogLine(LogLevel level, LogType type, std::string_view message) {
  std::string line = ToString(level);
  line += ' ';
  line += ToString(type);
  line += ' ';
  line += base::escapeLogText(engine::log::validUtf8(message));
  line += '\n';
  writeAll(STDOUT_FILENO, line);
  writeAll(STDERR_FILENO, line);
}

void EngineDefaultLog(EngineLogLevel level, std::string_view message) {
  if (level > EngineLogLevel::INFO) return;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + engineLevelName(level) + " ";
  line += base::escapeLogText(engine::log::validUtf8(message));
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

LogLevel CoreLevelOf(EngineLogLevel level) {
  switch (level) {
    case EngineLogLevel::FATAL:
      return LogLevel::FATAL;
    case EngineLogLevel::ERROR:
      return LogLevel::ERROR;
    case EngineLogLevel::WARN:
      return LogLevel::WARNING;
    case EngineLogLevel::INFO:
      return LogLevel::INFO;
    case EngineLogLevel::DEBUG:
      return LogLevel::DEBUG;
    default:
      return static_cast<LogLevel>(5);
  }
}

}  // namespace tarnwick::viruz
