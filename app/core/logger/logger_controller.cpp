#include "app/core/logger/logger_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/log_text.h"

namespace app::core::logger {
namespace {

std::shared_ptr<LoggerController>& controller() {
  static auto* c = new std::shared_ptr<LoggerController>();
  return *c;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;  // the log cannot be written; nothing else to tell it to
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ConsolePrinter::format(const LogRecord& record) {
  std::string level(levelName(record.level));
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string bracket = "[" + level + "]";
  if (bracket.size() < 10) bracket.append(10 - bracket.size(), ' ');
  std::string out = timeOfDay(record.time) + " " + bracket + " [" + record.loggerName + "] " +
                    base::escapeLogText(record.message) + "\n";
  if (record.errorText) out += "    -> " + base::escapeLogText(*record.errorText) + "\n";
  if (record.stackTrace) out += *record.stackTrace + "\n";
  return out;
}

void ConsolePrinter::onLog(const LogRecord& record) {
  std::fputs(format(record).c_str(), out_);
  std::fflush(out_);
}

std::string FileLogPrinter::format(const LogRecord& record) {
  // Messages and errors quote outside texts (server names, replies): their control characters
  // are escaped, so a record cannot forge a line of its own. The stack trace is the app's own.
  std::string out = timeOfDay(record.time) + " - " + base::escapeLogText(record.text()) + "\n";
  if (record.errorText) out += base::escapeLogText(*record.errorText) + "\n";
  if (record.stackTrace) out += *record.stackTrace + "\n";
  return out;
}

void FileLogPrinter::onLog(const LogRecord& record) {
  if (!opened_) {
    opened_ = true;
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fd_ >= 0) writeAll(fd_, format(record));
}

void FileLogPrinter::dispose() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoggerController::preInit(std::shared_ptr<ConsolePrinter> console) {
  if (!console) console = std::make_shared<ConsolePrinter>();
  Logger::setRootPrinter(std::move(console), LogLevel::all);
}

void LoggerController::init(const std::filesystem::path& logFile,
                            std::shared_ptr<ConsolePrinter> console) {
  if (!console) console = std::make_shared<ConsolePrinter>();
  auto c = std::make_shared<LoggerController>(std::move(console));
  c->printers_.emplace_back("app", std::make_shared<FileLogPrinter>(logFile));
  controller() = c;
  Logger::setRootPrinter(c, LogLevel::all);
}

void LoggerController::postInit(bool debugMode) {
  if (!controller()) return;
  Logger::setRootPrinter(controller(), debugMode ? LogLevel::all : LogLevel::info);
}

LoggerController* LoggerController::instance() { return controller().get(); }

void LoggerController::addPrinter(const std::string& name, std::shared_ptr<LogPrinter> printer) {
  loggy().debug("adding [" + name + "] printer");
  if (!hasPrinter(name)) printers_.emplace_back(name, std::move(printer));
}

void LoggerController::removePrinter(const std::string& name) {
  loggy().debug("removing [" + name + "] printer");
  auto it = std::find_if(printers_.begin(), printers_.end(),
                         [&](const auto& p) { return p.first == name; });
  if (it == printers_.end()) return;
  if (auto* file = dynamic_cast<FileLogPrinter*>(it->second.get())) file->dispose();
  printers_.erase(it);
}

bool LoggerController::hasPrinter(const std::string& name) const {
  return std::any_of(printers_.begin(), printers_.end(),
                     [&](const auto& p) { return p.first == name; });
}

void LoggerController::onLog(const LogRecord& record) {
  console_->onLog(record);
  // A copy: a printer may add or remove printers while it prints.
  auto printers = printers_;
  for (auto& [name, printer] : printers) printer->onLog(record);
}

}  // namespace app::core::logger
