// The printer hub of the app's log: every record goes to the console printer first and then to the
// named printers in the order they were added ("app": the file printer of app.log; "analytics":
// the crash-report bridge while reporting is on). One process-wide instance, created by `init`.
// Main loop thread only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/logger/logger.h"

namespace app::core::logger {

// Writes records to a stdio stream (standard output unless a test passes another):
// time, " ", "[LEVEL]" padded to 10, " [", logger, "] ", message; then "    -> " and the error's
// text, then the stack trace, each when present.
class ConsolePrinter final : public LogPrinter {
 public:
  explicit ConsolePrinter(std::FILE* out = stdout) : out_(out) {}
  void onLog(const LogRecord& record) override;
  static std::string format(const LogRecord& record);

 private:
  std::FILE* out_;
};

// Appends records to a file: time, " - " and the record's text; the error's text and the stack
// trace on lines of their own. The file is opened (and emptied) when the first record arrives.
// Lines are appended at the end of the file, so emptying the file from elsewhere later leaves no
// gap of zero bytes where earlier lines were.
class FileLogPrinter final : public LogPrinter {
 public:
  explicit FileLogPrinter(std::filesystem::path file) : file_(std::move(file)) {}
  ~FileLogPrinter() override { dispose(); }
  void onLog(const LogRecord& record) override;
  void dispose();
  const std::filesystem::path& file() const { return file_; }
  static std::string format(const LogRecord& record);

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  bool opened_ = false;
};

class LoggerController final : public LogPrinter, public InfraLogger {
 public:
  // The console printer alone becomes the root printer, every level passing.
  static void preInit(std::shared_ptr<ConsolePrinter> console = nullptr);
  // Creates the process-wide controller with the console printer and {"app": file printer of
  // `logFile`} and makes it the root printer, every level passing.
  static void init(const std::filesystem::path& logFile,
                   std::shared_ptr<ConsolePrinter> console = nullptr);
  // Makes the controller the root printer again: every level in debug mode, info and above
  // otherwise.
  static void postInit(bool debugMode);
  // The controller made by `init`, or null before.
  static LoggerController* instance();

  void addPrinter(const std::string& name, std::shared_ptr<LogPrinter> printer);
  void removePrinter(const std::string& name);
  bool hasPrinter(const std::string& name) const;
  void onLog(const LogRecord& record) override;

  explicit LoggerController(std::shared_ptr<ConsolePrinter> console)
      : console_(std::move(console)) {}

 private:
  std::shared_ptr<ConsolePrinter> console_;
  std::vector<std::pair<std::string, std::shared_ptr<LogPrinter>>> printers_;
};

}  // namespace app::core::logger
