// The engine's log output: one logger per instance, writing lines of a level or above to a file
// (appended) or to standard error, and optionally handing every line to a platform writer (the
// core passes engine lines into its own log this way). With a platform writer and no file, the
// writer alone gets the lines: standard error is its to write. Thread-safe; lines are written
// whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace engine::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// "trace", "debug", "info", "warn" (also "warning"), "error", "fatal", "panic".
std::optional<Level> parseLevel(std::string_view text);
std::string_view levelName(Level level);

struct LogSettings {
  bool disabled = false;
  Level level = Level::kInfo;
  std::string output;     // file path; empty means standard error
  bool timestamp = true;  // prefix lines with the zone offset and the local date and time
};

class Logger {
 public:
  // Receives every line that passes the level, without prefix, also when output is disabled.
  using PlatformWriter = std::function<void(Level, const std::string&)>;

  Logger() = default;
  // Opens the output file; throws std::runtime_error naming the path when it cannot.
  explicit Logger(const LogSettings& settings, PlatformWriter writer = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const { return level >= settings_.level; }
  void write(Level level, std::string_view message) { writeLine(level, message, true); }
  // A line the platform has told already (a note on the configuration its maker logged): it goes
  // to the output file and the listeners, not to the platform writer, nor to standard error.
  void writeOwnOutput(Level level, std::string_view message) { writeLine(level, message, false); }

  void trace(std::string_view m) { write(Level::kTrace, m); }
  void debug(std::string_view m) { write(Level::kDebug, m); }
  void info(std::string_view m) { write(Level::kInfo, m); }
  void warn(std::string_view m) { write(Level::kWarn, m); }
  void error(std::string_view m) { write(Level::kError, m); }

  // Hands every line that passes the level, without prefix, to `listener` on the writing thread
  // until unsubscribe(id), also when output is disabled (the API's log stream). A listener must
  // not write to this logger. Returns the subscription's id.
  using Listener = std::function<void(Level, const std::string&)>;
  std::uint64_t subscribe(Listener listener);
  void unsubscribe(std::uint64_t id);

 private:
  void writeLine(Level level, std::string_view message, bool toPlatform);

  LogSettings settings_;
  PlatformWriter writer_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;  // owned when output names a file
  std::mutex listenersMu_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t nextListener_ = 1;
};

}  // namespace engine::log
