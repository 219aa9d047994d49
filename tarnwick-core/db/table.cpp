#include "tarnwick-core/db/table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>

namespace tarnwick::db {
namespace {

// The process's standard log line: "YYYY/MM/DD HH:MM:SS message" on standard error.
void standardLog(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + message + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

Result<std::unique_ptr<leveldb::DB>> OpenDatabase(const std::string& name, bool forReading,
                                                  const TableOptions& options) {
  // This LevelDB has no read-only open: every attempt opens read-write (creating the database when
  // missing), and the retries alone serialise concurrent users.
  (void)forReading;
  const std::string path = options.directory + "/" + name + ".db";
  // The data directory may hold credentials (the options document): only its owner enters it.
  std::error_code ec;
  if (!std::filesystem::exists(options.directory, ec)) {
    std::filesystem::path parent = std::filesystem::path(options.directory).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    ::mkdir(options.directory.c_str(), 0700);
  }
  std::string lastError = "no attempt made";
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    try {
      leveldb::Options opts;
      opts.create_if_missing = true;
      leveldb::DB* raw = nullptr;
      leveldb::Status s = leveldb::DB::Open(opts, path, &raw);
      if (s.ok()) return std::unique_ptr<leveldb::DB>(raw);
      lastError = s.ToString();
      standardLog("Failed attempt " + std::to_string(attempt) +
                  " to initialize the database: " + lastError);
    } catch (const std::exception& e) {
      lastError = e.what();
      standardLog(std::string("Recovered from panic: ") + e.what());
    }
    if (attempt + 1 < options.attempts) {
      if (options.sleep) {
        options.sleep(options.delay);
      } else {
        std::this_thread::sleep_for(options.delay);
      }
    }
  }
  return hcommon::fail(lastError);
}

}  // namespace tarnwick::db
