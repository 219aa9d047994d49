#include "tarnwick-core/db/table.h"

#include <leveldb/env.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

// The tables hold secrets (the last start request with the API secret, subscription URLs with
// their tokens): every directory the store makes is owner-only and every file it creates 0600.
class PrivateFilesEnv final : public leveldb::EnvWrapper {
 public:
  PrivateFilesEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    return ownerOnly(f, target()->NewWritableFile(f, r), 0600);
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    return ownerOnly(f, target()->NewAppendableFile(f, r), 0600);
  }
  leveldb::Status NewLogger(const std::string& f, leveldb::Logger** r) override {
    return ownerOnly(f, target()->NewLogger(f, r), 0600);
  }
  leveldb::Status LockFile(const std::string& f, leveldb::FileLock** r) override {
    return ownerOnly(f, target()->LockFile(f, r), 0600);
  }
  leveldb::Status CreateDir(const std::string& d) override {
    return ownerOnly(d, target()->CreateDir(d), 0700);
  }

 private:
  static leveldb::Status ownerOnly(const std::string& path, leveldb::Status s, mode_t mode) {
    if (s.ok()) ::chmod(path.c_str(), mode);
    return s;
  }
};

leveldb::Env* privateFilesEnv() {
  static auto* env = new PrivateFilesEnv();  // outlives every database, never destroyed
  return env;
}

// A database made before the store restricted its files is brought to the same modes.
void restrictExisting(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return;
  ::chmod(path.c_str(), 0700);
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    if (entry.is_regular_file(ec)) ::chmod(entry.path().c_str(), 0600);
  }
}

bool lockRefused(const leveldb::Status& s) {
  return s.IsIOError() && s.ToString().find("IO error: lock ") == 0;
}

// Another thread of this process holds the database: the one failure that goes away by waiting,
// since every operation closes its database when it is done.
bool heldInThisProcess(const leveldb::Status& s) {
  return lockRefused(s) && s.ToString().find("already held by process") != std::string::npos;
}

// Another process holds the database's LOCK: it keeps it for as long as it runs, so waiting only
// delays the failure. Said at once, with the reason; so is a damaged database or an unreadable
// file.
bool heldByAnotherProcess(const leveldb::Status& s) {
  return lockRefused(s) && !heldInThisProcess(s);
}

// What LevelDB says of a database whose own files (CURRENT, a MANIFEST) it cannot make sense of:
// waiting does not mend it, and nothing in it can be read any more.
bool damaged(const leveldb::Status& s) { return s.IsCorruption(); }

// "<path>.damaged-<UTC time>", with a number after it when a copy of that second is there already.
std::filesystem::path keptName(const std::string& path, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".damaged-" + stamp;
  std::filesystem::path kept = base;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(kept, ec)); ++n) {
    kept = base + "-" + std::to_string(n);
  }
  return kept;
}

// Moves the damaged database at `path` aside; the notice for the user, or the error of a move
// that failed (the database then stays where it is).
Result<std::string> keepAside(const std::string& path, const std::string& reason,
                              const TableOptions& options) {
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::absolute(path, ec);
  const std::filesystem::path from = ec ? std::filesystem::path(path) : where;
  const std::filesystem::path kept = keptName(from.string(), now);
  std::filesystem::rename(from, kept, ec);
  if (ec) {
    return hcommon::fail(path + " is damaged (" + reason + ") and cannot be moved aside as " +
                         kept.string() + ": " + ec.message());
  }
  return "The core's table " + from.string() + " was damaged (" + reason + "). It is kept as " +
         kept.string() + " and a fresh, empty one is used in its place.";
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
  restrictExisting(path);
  std::string lastError = "no attempt made";
  bool keptAside = false;
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    try {
      leveldb::Options opts;
      opts.create_if_missing = true;
      // The tables are small but for one value, the last start's configuration, which would be
      // compressed into a second whole copy when written out; blocks compressed before stay
      // readable.
      opts.compression = leveldb::kNoCompression;
      opts.env = privateFilesEnv();
      leveldb::DB* raw = nullptr;
      leveldb::Status s = leveldb::DB::Open(opts, path, &raw);
      if (s.ok()) return std::unique_ptr<leveldb::DB>(raw);
      lastError = s.ToString();
      standardLog("Failed attempt " + std::to_string(attempt) +
                  " to initialize the database: " + lastError);
      if (heldByAnotherProcess(s)) {
        return hcommon::fail(path +
                             " is in use by another process (its LOCK is held): " + lastError);
      }
      if (damaged(s) && options.keptAside && !keptAside) {
        // The table's contents are lost to LevelDB already: kept for the user, replaced by an
        // empty one, so the core runs on its defaults instead of failing every use.
        keptAside = true;
        auto notice = keepAside(path, lastError, options);
        if (!notice) return std::unexpected(notice.error());
        standardLog(*notice);
        options.keptAside(*notice);
        continue;
      }
      if (!heldInThisProcess(s)) break;
    } catch (const std::exception& e) {
      lastError = e.what();
      standardLog(std::string("Recovered from panic: ") + e.what());
      break;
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
