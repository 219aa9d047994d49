// Setup: prepares the core in its working directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tarnwick-core/db/app_settings.h"
#include "tarnwick-core/hcommon/private_tree.h"
#include "tarnwick-core/viruz/core.h"
#include "tarnwick-core/viruz/core_guard.h"
#include "tarnwick-core/viruz/crash_output.h"

namespace tarnwick::viruz {
namespace {

// Makes "<workingDir>/data/stderr<MODE>.log" the crash output. A non-empty earlier file is kept
// as "<name>.old". The data directory is not created here: a first setup has no crash file.
void setupCrashOutput(const std::string& workingDir, SetupMode mode, uint32_t uid, uint32_t gid) {
  std::string path = workingDir + "/data/stderr" + ToString(mode) + ".log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
    (void)::rename(path.c_str(), (path + ".old").c_str());
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::fchown(fd, uid, gid) != 0 || !SetCrashOutput(fd)) {
    ::close(fd);
    ::unlink(path.c_str());
  }
}

// A directory the core makes is owner-only; one that exists keeps its mode (the working directory
// may be one the user chose).
std::optional<Error> makeDirectory(const std::string& what, const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  if (ec) return Error{"cannot create the " + what + " " + dir + ": " + ec.message()};
  return std::nullopt;
}

// The core's own files (the tables, profile contents, crash output, temporary files) may hold
// credentials: made owner-only, and what a killed replacement left is removed.
void tidyOwnDirectories(const std::string& workingDir, const std::string& tempDir) {
  const std::string data = (workingDir.empty() ? std::string(".") : workingDir) + "/data";
  for (const std::string& dir : {data, tempDir}) {
    hcommon::RestrictTreeToOwner(dir);
    hcommon::RemoveStaleTemporaryFiles(dir);
  }
}

}  // namespace

std::optional<Error> Core::Setup(const SetupRequest& request, std::shared_ptr<PlatformHook> hook) {
  return guard<std::optional<Error>>(
      "setup",
      [&]() -> std::optional<Error> {
        // A setup never changes the directories under an earlier one's table read.
        awaitStoredSettings();
        hook_ = std::move(hook);
        // The engine's global setup: its directories exist from here on.
        if (auto failed = makeDirectory("working directory", request.working_dir)) return failed;
        if (auto failed = makeDirectory("temporary directory", request.temp_dir)) return failed;
        if (deps_.processEffects) tidyOwnDirectories(request.working_dir, request.temp_dir);
        deps_.engine->GlobalSetup(request.base_path, request.working_dir, request.temp_dir);
        const uint32_t uid = ::getuid();
        const uint32_t gid = ::getgid();
        if (deps_.processEffects) setupCrashOutput(request.working_dir, request.mode, uid, gid);
        Log(LogLevel::DEBUG, LogType::CORE,
            "Setup engine(" + request.base_path + ", " + request.working_dir + ", " +
                request.temp_dir + ", true)");
        {
          std::lock_guard lock(setupMu_);
          workingDir_ = request.working_dir;
          tempDir_ = request.temp_dir;
          uid_ = uid;
          gid_ = gid;
        }
        if (deps_.processEffects && !request.working_dir.empty()) {
          std::error_code ec;
          std::filesystem::current_path(request.working_dir, ec);
        }
        // The engine logger factory: its writer is standard error with `debug`, else nothing.
        engineLogDebug_ = request.debug;

        Log(LogLevel::DEBUG, LogType::CORE,
            "Setup mode " + std::to_string(static_cast<int32_t>(request.mode)) +
                " listen=" + request.listen + "\n");
        if (request.mode == SetupMode::OLD) {
          std::lock_guard lock(setupMu_);
          statusPort_ = request.status_port;
        } else if (!request.listen.empty()) {
          return Error{"legacy gRPC runtime is disabled in this build"};
        }

        if (request.stored_settings_off_path) {
          // Opening the table is the slowest step of a setup (LevelDB first turns the log the
          // last run wrote into a table file, with its syncs), and the run that asks for this
          // does not start on the stored options.
          // A fault there is logged as the setup's would be; the setup itself has returned.
          auto apply = [this] {
            // The run goes on its own options: a table failure there is only logged.
            auto applied = [this] {
              (void)applyStoredSettings(true);
              return true;
            };
            auto faulted = [this](const Error& fault) {
              Log(LogLevel::FATAL, LogType::CORE, fault.message);
              return false;
            };
            guard<bool>("setup", applied, faulted);
          };
          std::lock_guard lock(optionsMu_);
          optionsGiven_ = false;
          storedSettings_ = std::async(std::launch::async, apply).share();
        }
        // The setup completes on the defaults when the table fails, and then reports why: a
        // table another process holds, or a damaged one, is told to whoever set the core up.
        std::optional<Error> tableFailure;
        if (!request.stored_settings_off_path) tableFailure = applyStoredSettings(false);
        if (auto st = deps_.services->StartServices(); !st) return st.error();
        return tableFailure;
      },
      [&](const Error& fault) -> std::optional<Error> {
        Log(LogLevel::FATAL, LogType::CORE, fault.message);
        pause(kFaultPause);
        // Reported as the failure it is, not as success.
        return fault;
      });
}

}  // namespace tarnwick::viruz
