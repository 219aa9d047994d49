// Named loggers of the app. A logger is identified by its name (the first request creates it, later
// requests answer the same one). Every record at or above the process-wide threshold goes to the
// one root printer, synchronously, in the order it was logged. Main loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace app::core::model {
class Failure;
}

namespace app::core::logger {

using LoggedFailure = std::shared_ptr<const model::Failure>;

enum class LogLevel { all, debug, info, warning, error, off };

// "All", "Debug", "Info", "Warning", "Error", "Off".
std::string_view levelName(LogLevel level);
int levelPriority(LogLevel level);

struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string message;
  std::string loggerName;
  std::chrono::system_clock::time_point time;
  std::uint64_t sequenceNumber = 0;
  std::exception_ptr error;              // the error object, when there is one
  LoggedFailure failure;                 // the failure value, when one was logged instead
  std::optional<std::string> errorText;  // the text form of either
  std::optional<std::string> stackTrace;

  // "[" + first letter of the level + "] " + logger name + ": " + message.
  std::string text() const;
};

// The text of an error object: what() of a std::exception, "unknown error" otherwise.
std::string describeError(const std::exception_ptr& error);

// The local time of day of `time` as ISO 8601 keeps it after the "T": HH:MM:SS.mmm, with three
// more digits when the microseconds are not zero.
std::string timeOfDay(std::chrono::system_clock::time_point time);

class LogPrinter {
 public:
  virtual ~LogPrinter() = default;
  virtual void onLog(const LogRecord& record) = 0;
};

class Logger {
 public:
  // The logger of that name, created on first request; it lives for the process.
  static Logger& named(std::string_view name);
  // The start-up and error-hook loggers.
  static Logger& app();
  static Logger& bootstrap();

  // Makes `printer` the root printer of every logger with `threshold`. The printer is shared so
  // that replacing it while a record is being printed stays safe.
  static void setRootPrinter(std::shared_ptr<LogPrinter> printer, LogLevel threshold);
  static LogLevel threshold();

  const std::string& name() const { return name_; }
  void log(LogLevel level, std::string message, std::exception_ptr error = nullptr,
           std::optional<std::string> stackTrace = std::nullopt) const;
  // A failure value in place of the error object: its text form is written as the error's.
  void log(LogLevel level, std::string message, const LoggedFailure& failure) const;
  void debug(std::string m, std::exception_ptr e = nullptr) const {
    log(LogLevel::debug, std::move(m), e);
  }
  void info(std::string m, std::exception_ptr e = nullptr) const {
    log(LogLevel::info, std::move(m), e);
  }
  void warning(std::string m, std::exception_ptr e = nullptr) const {
    log(LogLevel::warning, std::move(m), e);
  }
  void error(std::string m, std::exception_ptr e = nullptr) const {
    log(LogLevel::error, std::move(m), e);
  }
  void debug(std::string m, const LoggedFailure& f) const { log(LogLevel::debug, std::move(m), f); }
  void info(std::string m, const LoggedFailure& f) const { log(LogLevel::info, std::move(m), f); }
  void warning(std::string m, const LoggedFailure& f) const {
    log(LogLevel::warning, std::move(m), f);
  }
  void error(std::string m, const LoggedFailure& f) const { log(LogLevel::error, std::move(m), f); }

  explicit Logger(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// The readable name of a C++ type ("bool", "PreferencesEntry<bool, bool>"), namespaces dropped.
std::string readableTypeName(const std::type_info& type);

// The three logger roles. A class takes one by deriving from it; its logger is named after the
// class's run-time type, so the roles only group classes and print alike.
class LoggerRole {
 public:
  virtual ~LoggerRole() = default;
  // The logger of this object's class.
  const Logger& loggy() const { return Logger::named(readableTypeName(typeid(*this))); }
};
class AppLogger : public virtual LoggerRole {};
class InfraLogger : public virtual LoggerRole {};
class PresLogger : public virtual LoggerRole {};

}  // namespace app::core::logger
