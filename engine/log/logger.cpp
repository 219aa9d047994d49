/*
 * Turns one message into a record for up to three destinations: the platform writer, the
 * subscribed listeners, and a file or standard error. Every write passes through writeLine, which
 * checks the level first and serves the destinations in that order. One mutex guards the listener
 * map, another keeps records from mixing in the output.
 */
#include "engine/log/logger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/log_text.h"
#include "engine/log/utf8_text.h"

namespace engine::log {

std::optional<Level> parseLevel(std::string_view text) {
  if (text == "trace") return Level::kTrace;
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn" || text == "warning") return Level::kWarn;
  if (text == "error") return Level::kError;
  if (text == "fatal") return Level::kFatal;
  if (text == "panic") return Level::kPanic;
  return std::nullopt;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
    case Level::kPanic:
      return "PANIC";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "INFO";
}

Logger::Logger(const LogSettings& settings, PlatformWriter writer)
    : settings_(settings), writer_(std::move(writer)) {
  if (!settings_.disabled && !settings_.output.empty()) {
    // Owner-only: the log names the hosts the user visits.
    const int fd =
        ::open(settings_.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    file_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!file_) {
      // Saved before close(), which may overwrite errno. The descriptor is closed here because
      // fdopen() did not take it over, and the destructor does not run when a constructor throws.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("open log output " + settings_.output + ": " + std::strerror(err));
    }
  }
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::writeLine(Level level, std::string_view message, bool toPlatform) {
  if (!enabled(level)) return;
  // Called with no lock held and with the message unescaped, so threads that log together may run
  // the writer at the same time.
  if (writer_ && toPlatform) writer_(level, std::string(message));
  {
    // Held while the listeners run, so unsubscribe() returns only after a call in progress has
    // ended. A listener that subscribes or unsubscribes from here would lock the same mutex again.
    std::lock_guard lock(listenersMu_);
    if (!listeners_.empty()) {
      const std::string text = validUtf8(message);
      for (const auto& [id, listener] : listeners_) listener(level, text);
    }
  }
  if (settings_.disabled) return;
  // Without a file, a platform writer is the console: the line is not written twice there.
  if (!file_ && (writer_ || !toPlatform)) return;
  std::string line;
  // The prefix and newline take at most 33 bytes with a four-digit year: 25 for the stamp, 5 for
  // the level, two spaces and the newline. Escapes can still make the line grow.
  line.reserve(message.size() + 40);
  if (settings_.timestamp) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    // The zone offset first, then the local date and time: "-0700 2026-12-16 08:28:08".
    char buf[48];
    std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S", &tm);
    line += buf;
    line += ' ';
  }
  line += levelName(level);
  line += ' ';
  // One record, one line: control characters from outside texts are written as escapes.
  line += base::escapeLogText(validUtf8(message));
  line += '\n';
  // Taken only now, so formatting runs in parallel and just the write and flush wait for each
  // other.
  std::lock_guard lock(mu_);
  std::FILE* out = file_ ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::uint64_t Logger::subscribe(Listener listener) {
  std::lock_guard lock(listenersMu_);
  // Ids count up from 1 and are not handed out again, so a stale id erases nothing.
  const std::uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Logger::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(listenersMu_);
  listeners_.erase(id);
}

}  // namespace engine::log
