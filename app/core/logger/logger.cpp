#include "app/core/logger/logger.h"

#include <cxxabi.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <regex>

#include "app/core/model/failures.h"

namespace app::core::logger {
namespace {

struct Root {
  std::shared_ptr<LogPrinter> printer;
  LogLevel threshold = LogLevel::all;
  std::uint64_t nextSequence = 0;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

// Never destroyed: loggers may be used from static destructors of other objects.
Root& root() {
  static Root* r = new Root();
  return *r;
}

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::all:
      return "All";
    case LogLevel::debug:
      return "Debug";
    case LogLevel::info:
      return "Info";
    case LogLevel::warning:
      return "Warning";
    case LogLevel::error:
      return "Error";
    case LogLevel::off:
      return "Off";
  }
  return "Off";
}

int levelPriority(LogLevel level) {
  switch (level) {
    case LogLevel::all:
      return 0;
    case LogLevel::debug:
      return 2;
    case LogLevel::info:
      return 4;
    case LogLevel::warning:
      return 8;
    case LogLevel::error:
      return 16;
    case LogLevel::off:
      return 100;
  }
  return 100;
}

std::string LogRecord::text() const {
  return "[" + std::string(1, levelName(level)[0]) + "] " + loggerName + ": " + message;
}

std::string describeError(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string timeOfDay(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long sub = static_cast<long>(micros % 1000000);
  if (sub < 0) {
    sub += 1000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  if (sub % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  sub / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld", tm.tm_hour, tm.tm_min, tm.tm_sec, sub);
  }
  return buf;
}

Logger& Logger::named(std::string_view name) {
  auto& loggers = root().loggers;
  auto it = loggers.find(name);
  if (it == loggers.end()) {
    it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

Logger& Logger::app() { return named("app"); }
Logger& Logger::bootstrap() { return named("bootstrap"); }

void Logger::setRootPrinter(std::shared_ptr<LogPrinter> printer, LogLevel threshold) {
  root().printer = std::move(printer);
  root().threshold = threshold;
}

LogLevel Logger::threshold() { return root().threshold; }

namespace {

// A record of `name` at `level`, or none when the threshold leaves it out.
std::optional<LogRecord> newLogRecord(LogLevel level, std::string message,
                                      const std::string& name) {
  auto& r = root();
  if (levelPriority(level) < levelPriority(r.threshold) || level == LogLevel::off) {
    return std::nullopt;
  }
  LogRecord record;
  record.level = level;
  record.message = std::move(message);
  record.loggerName = name;
  record.time = std::chrono::system_clock::now();
  record.sequenceNumber = r.nextSequence++;
  return record;
}

void printLogRecord(const LogRecord& record) {
  if (auto printer = root().printer) printer->onLog(record);
}

}  // namespace

void Logger::log(LogLevel level, std::string message, std::exception_ptr error,
                 std::optional<std::string> stackTrace) const {
  auto record = newLogRecord(level, std::move(message), name_);
  if (!record) return;
  if (error) {
    record->error = error;
    record->errorText = describeError(error);
  }
  record->stackTrace = std::move(stackTrace);
  printLogRecord(*record);
}

void Logger::log(LogLevel level, std::string message, const LoggedFailure& failure) const {
  auto record = newLogRecord(level, std::move(message), name_);
  if (!record) return;
  if (failure) {
    record->failure = failure;
    record->errorText = failure->toString();
  }
  printLogRecord(*record);
}

std::string readableTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  // Text types read as "String", lists of them as "List<String>", as in the log of older builds.
  static const std::regex text(
      R"(std::(__cxx11::)?basic_string<char, std::char_traits<char>, std::allocator<char> >)");
  name = std::regex_replace(name, text, "String");
  static const std::regex list(R"(std::vector<String, std::allocator<String> >)");
  name = std::regex_replace(name, list, "List<String>");
  name = std::regex_replace(name, std::regex(R"(\s+>)"), ">");
  // Drop namespace qualifiers: "a::b::Entry<bool, std::string>" -> "Entry<bool, string>".
  static const std::regex qualifier(R"(\b[A-Za-z_][A-Za-z0-9_]*::)");
  std::string previous;
  while (previous != name) {
    previous = name;
    name = std::regex_replace(name, qualifier, "");
  }
  return name;
}

}  // namespace app::core::logger
