// The app's one gateway to the core library: set the core up, hand it the options, validate and
// generate profile configurations, start, restart and stop the engine, test and select outbounds,
// and watch the engine's status, traffic, groups and log.
//
// Every operation answers a deferred task: nothing reaches the core until the task is called, and
// the task's future completes on the main loop with either a value or the failure text. A thrown
// error (a core export that the library lacks) fails the future instead. Calls into the core run
// one at a time, in the order the tasks were called, on one worker thread, so the window stays
// responsive while the core works. `setup` makes the working directory the process's current
// directory: app code uses absolute paths only. Main loop thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/app_info/app_info.h"
#include "app/singbox/file_watcher.h"
#include "app/singbox/singbox_outbound_group.h"
#include "app/singbox/singbox_stats.h"
#include "app/singbox/singbox_status.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"
#include "toolkit/async/stream.h"

namespace app::singbox {

// A value or the core's (or the bridge's) failure text.
template <class T>
using CoreResult = std::expected<T, std::string>;
// A deferred core operation: nothing runs until it is called.
template <class T>
using CoreTask = std::function<tk::Future<CoreResult<T>>()>;

// What a WARP generation answers; `wireguardConfig` is a compact JSON object with the members
// "private-key", "local-address-ipv4", "local-address-ipv6", "peer-public-key", "client-id".
struct WarpGenerationResult {
  std::string accessToken;
  std::string accountId;
  std::string log;
  std::string wireguardConfig;
  bool operator==(const WarpGenerationResult&) const = default;
};

// How the desktop bridge is made; tests replace the library, the clock and the file watcher.
struct SingboxServiceOptions {
  // Opened by this name through the dynamic loader, then as this name below the current
  // directory.
  std::string libraryName = "tarnwick-core.so";
  // The pauses of the watchers.
  tk::Clock* clock = &tk::Clock::system();
  // The log tail's watcher; null takes the desktop's.
  std::shared_ptr<FileWatcher> fileWatcher;
};

class SingboxService {
 public:
  virtual ~SingboxService() = default;

  // The bridge over the core library (FFISingboxService); one per process.
  static std::shared_ptr<SingboxService> create(SingboxServiceOptions options = {});

  // Loads the library; never fails (a failure is kept and answered by every later operation).
  virtual tk::Future<void> init() = 0;

  virtual CoreTask<tk::Unit> setup(const core::app_info::AppDirectoriesEntity& directories,
                                   bool debug) = 0;
  virtual CoreTask<tk::Unit> validateConfigByPath(const std::string& path,
                                                  const std::string& tempPath, bool debug) = 0;
  // `options` is the options document; the core receives its compact JSON text.
  virtual CoreTask<tk::Unit> changeOptions(const nlohmann::ordered_json& options) = 0;
  // The complete engine configuration built from a profile's configuration file.
  virtual CoreTask<std::string> generateFullConfigByPath(const std::string& path) = 0;
  virtual CoreTask<tk::Unit> start(const std::string& configPath, bool disableMemoryLimit) = 0;
  virtual CoreTask<tk::Unit> restart(const std::string& configPath, bool disableMemoryLimit) = 0;
  virtual CoreTask<tk::Unit> stop() = 0;
  virtual CoreTask<tk::Unit> setSystemProxyEnabled(bool enabled) = 0;
  virtual CoreTask<tk::Unit> urlTest(const std::string& groupTag) = 0;
  virtual CoreTask<tk::Unit> selectOutbound(const std::string& groupTag,
                                            const std::string& outboundTag) = 0;
  virtual CoreTask<WarpGenerationResult> generateWarpConfig(const std::string& licenseKey,
                                                            const std::string& accessToken,
                                                            const std::string& accountId) = 0;

  // Shared watchers: each emits only changes, and a new listener first receives the last value.
  // The stats are the exception while an engine runs: every reading is emitted, repeats too (a
  // repeat says that no bytes moved since the one before).
  virtual tk::Stream<SingboxStatus> watchStatus() = 0;
  virtual tk::Stream<SingboxStats> watchStats() = 0;
  // Every group with all its members.
  virtual tk::Stream<std::vector<SingboxOutboundGroup>> watchGroups() = 0;
  // Every group with only the member it uses now.
  virtual tk::Stream<std::vector<SingboxOutboundGroup>> watchActiveGroups() = 0;

  // The newest lines (at most 300) of a log file, again after every change of the file. All tails
  // share one buffer and one read offset.
  virtual tk::Stream<std::vector<std::string>> watchLogs(const std::filesystem::path& path) = 0;
  // Empties the shared buffer and reads the next file from its beginning; never fails.
  virtual CoreTask<tk::Unit> clearLogs() = 0;
};

}  // namespace app::singbox
