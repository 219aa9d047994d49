// The core: its state, its one running engine instance, the cached status and outbound snapshots
// and the operations the C interface calls. The library keeps one `Core` for the whole process
// (GlobalCore, never destroyed); tests make their own with fake engine, builder and clock.
//
// Threads: every operation may be called from any thread. StartService and Stop serialise on the
// start-stop lock; the snapshot refreshers, selections and URL tests read the running instance
// without it and keep the instance they read alive until they are done with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick-core/db/table.h"
#include "tarnwick-core/hcommon/error.h"
#include "tarnwick-core/hcommon/response.h"
#include "tarnwick-core/service_manager/service_registry.h"
#include "tarnwick-core/viruz/box_service.h"
#include "tarnwick-core/viruz/clock.h"
#include "tarnwick-core/viruz/config_builder.h"
#include "tarnwick-core/viruz/engine.h"
#include "tarnwick-core/viruz/event_feed.h"
#include "tarnwick-core/viruz/log.h"
#include "tarnwick-core/viruz/records.h"

namespace tarnwick::viruz {

using hcommon::Error;

// The outcome of a state-changing operation: the status record and the error, if any.
struct CoreOutcome {
  CoreInfoResponse info;
  std::optional<Error> error;
};

// An operation's optional record and optional error.
template <class Record>
struct Answer {
  std::optional<Record> record;
  std::optional<Error> error;
};

// A hook a platform may hand to Setup; nothing in this system supplies one.
class PlatformHook {
 public:
  virtual ~PlatformHook() = default;
};

struct CoreDeps {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<ConfigBuilder> builder;
  std::shared_ptr<Clock> clock;  // SystemClock when empty
  // Waits of the fault guards and of a delayed start; the real sleep when empty.
  std::function<void(std::chrono::milliseconds)> pause;
  db::TableOptions tables;
  std::shared_ptr<service_manager::ServiceRegistry> services;  // an empty registry when empty
  // Process-wide effects of Setup (current directory, crash output); off for tests that run
  // several cores in one process.
  bool processEffects = true;
  // Core log lines go to standard output and standard error unless this is cleared (benchmarks).
  bool echoLogLines = true;
  // Sees every core log line as it is written (tests follow the status lines through it).
  std::function<void(LogLevel, LogType, const std::string&)> logObserver;
};

// Wake interval and age limit of the outbound task, by how long ago the app last read.
struct OutboundRefreshBand {
  std::chrono::milliseconds wake;
  std::chrono::milliseconds maxAge;
};
OutboundRefreshBand bandForLastRead(std::optional<std::chrono::steady_clock::time_point> lastRead,
                                    std::chrono::steady_clock::time_point now);

// The display form of a tag: the text before its first "§", spaces trimmed.
std::string TrimTagName(const std::string& tag);

class Core {
 public:
  explicit Core(CoreDeps deps);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Lifecycle.
  // Setup ends by applying the core settings stored in the settings table. With the request's
  // stored_settings_off_path that step runs on a thread of its own: options given meanwhile
  // (useOptions) are kept, and the operations that read the options or the tables (currentOptions
  // unless options were given, ChangeCoreSettings, GenerateConfig, the start's table reads and
  // writes, the next Setup) wait for it first, so they see what they saw when it ran in line.
  std::optional<Error> Setup(const SetupRequest& request, std::shared_ptr<PlatformHook> hook);
  // Returns once no stored settings are being applied off the start's path. A run waits for them
  // before it ends, whatever ended it, so the process's exit never cuts the table's use short.
  void awaitStoredSettings() const;
  CoreOutcome StartService(const StartRequest& request);
  CoreOutcome Stop();
  CoreOutcome Restart(const StartRequest& request);
  Answer<hcommon::Response> SetSystemProxyEnabled(const SetSystemProxyEnabledRequest& request);
  Answer<WarpGenerationResponse> GenerateWarpConfig(const GenerateWarpConfigRequest& request);
  CoreStates state() const { return state_.load(); }

  // Options and configurations.
  Answer<CoreInfoResponse> ChangeCoreSettings(const ChangeCoreSettingsRequest& request);
  // With `leftOut`, it receives the servers the import of the request's stored configuration
  // left out (config::ReadImportLeftOut). With `takeBuilt`, a built model that only the request
  // holds is moved out of it rather than copied (a start's one use of its request). With `notes`,
  // it receives what the build changed in the profile and logged (confineProfileApi).
  hcommon::Result<EngineOptions> BuildConfig(const StartRequest& request,
                                             std::vector<config::LeftOutServer>* leftOut = nullptr,
                                             bool takeBuilt = false,
                                             std::vector<std::string>* notes = nullptr);
  Answer<ParseResponse> Parse(const ParseRequest& request);
  Answer<GenerateConfigResponse> GenerateConfig(const GenerateConfigRequest& request);
  std::shared_ptr<const CoreOptionsValue> currentOptions() const;
  // Makes `options` the current options without storing a document: the command line's own
  // runs start the engine with the options they were given.
  void useOptions(std::shared_ptr<const CoreOptionsValue> options);

  // Snapshots.
  std::string SnapshotSystemInfoJSON();
  std::string SnapshotOutboundsJSON(bool mainOnly);
  void refreshFFISnapshotCaches();
  void refreshFFIStatus();
  void refreshAllFFIOutbounds();
  void markFFIOutboundsDirty();
  std::optional<SystemInfo> cachedSystemInfo() const;

  // Selection and URL tests.
  Answer<hcommon::Response> SelectOutbound(const SelectOutboundRequest& request);
  Answer<hcommon::Response> UrlTest(const UrlTestRequest& request);

  // The core's log line; also published to the log feed.
  void Log(LogLevel level, LogType type, const std::string& message);
  std::string LastStartRequestName() const;
  void SetLastStartRequestName(const std::string& name);
  std::shared_ptr<BoxService> runningInstance() const;

  EventFeed<CoreInfoResponse>& coreStatusFeed() { return statusFeed_; }
  EventFeed<LogMessage>& logFeed() { return logFeed_; }

  // Makes an engine instance for the typed `configuration`, with the route's
  // override_android_vpn off. The configuration is copied only when that switch is not already
  // off. The instance logs `leftOut` as servers it left out, and `notes` in its own log.
  hcommon::Result<std::shared_ptr<BoxService>> NewService(
      const engine::option::Options& configuration,
      const std::vector<config::LeftOutServer>& leftOut = {},
      const std::vector<std::string>& notes = {});

 private:
  // The start is a sequence of steps over one StartRun (defined in core.cpp). A step either moves
  // the run on or gives the failure the start reports; after a failed step undoStart closes the
  // instance the run made, and errorWrapper returns the core to STOPPED. What the start records
  // (the request, current-config.json) is written at the end either way.
  struct StartRun;
  // A step's failure: the error and the message type the start reports it with.
  struct StartFailure {
    MessageType type;
    Error error;
  };
  using StartStep = std::optional<StartFailure> (Core::*)(StartRun& run);

  CoreOutcome startLocked(const StartRequest& given);
  CoreOutcome refuseStart();
  std::optional<StartFailure> takeStartRequest(StartRun& run);
  std::optional<StartFailure> buildStartConfiguration(StartRun& run);
  std::optional<StartFailure> runPreStart(StartRun& run);
  std::optional<StartFailure> beginEncoding(StartRun& run);
  std::optional<StartFailure> prepareEngine(StartRun& run);
  std::optional<StartFailure> createInstance(StartRun& run);
  std::optional<StartFailure> finishEncoding(StartRun& run);
  std::optional<StartFailure> checkInstanceCreated(StartRun& run);
  std::optional<StartFailure> startInstance(StartRun& run);
  void undoStart(StartRun& run);
  CoreOutcome finishStart(StartRun& run);
  void writeStartRecords(StartRun& run);
  // Records the request once, if the start records it.
  void recordStartRequest(StartRun& run);
  // `builtText`: the ToJson text of the request's built model, when the start took that model.
  void saveStartRequest(const StartRequest& request, std::optional<std::string> builtText);
  CoreOutcome stopLocked();
  CoreInfoResponse SetCoreStatus(CoreStates state, MessageType type, const std::string& message);
  CoreOutcome errorWrapper(MessageType type, const Error& error);
  void StopAndAlert(MessageType type, const std::string& message);
  void setRunning(std::shared_ptr<BoxService> box);
  void pause(std::chrono::milliseconds d);
  // Runs `body`; a fault (exception) escaping it becomes "<name> panic: <what>\n<stack>", which
  // `onFault` turns into the result, after which the guard pauses 5 s.
  template <class R>
  R guard(const char* name, const std::function<R()>& body,
          const std::function<R(const Error&)>& onFault);

  // The tables' options, whose opens tell this core of a damaged table they kept aside.
  db::TableOptions tableOptions();
  // The notice of the tables kept aside since the last call, once; none when there were none.
  std::optional<std::string> takeKeptAsideNotice();
  hcommon::Result<std::string> readSetting(const char* key);
  // Setup's last step: the stored document applied as ChangeCoreSettings applies one (the
  // defaults when none is stored or the table fails); with `keepGiven`, options given by
  // useOptions since the setup began are not replaced. Returns the failure of a table that could
  // not be opened, already logged.
  std::optional<Error> applyStoredSettings(bool keepGiven);
  // A profile's own API that listens beyond loopback or has no secret is bound to loopback with
  // the options' secret or the one kept in the working directory; the change is logged, and its
  // line added to `notes` when given (the instance writes it into box.log).
  hcommon::Status confineProfileApi(EngineOptions& configuration, const CoreOptionsValue* options,
                                    std::vector<std::string>* notes);
  // With `store` false the document is not written to the table: the setup applies the one the
  // table already holds, and writing the same text back would only cost an open with its syncs.
  Answer<CoreInfoResponse> changeCoreSettings(const ChangeCoreSettingsRequest& request,
                                              bool keepGiven, bool store = true);

  SystemInfo readStatus(const std::optional<SystemInfo>& previous, BoxService& box);
  // The envelopes of the two outbound snapshots: every group, and the main groups with only their
  // selected member. None without an instance.
  struct OutboundSnapshotTexts {
    std::string all, main;
  };
  std::optional<OutboundSnapshotTexts> GetAllProxiesSnapshots(
      const std::shared_ptr<BoxService>& box);
  void lockedOutboundRefresh();
  void statusRefresherLoop();
  void outboundTaskLoop();
  void runTask(std::function<void()> task);

  CoreDeps deps_;

  // Core instance record.
  mutable std::mutex instanceMu_;
  std::shared_ptr<BoxService> running_;
  mutable std::mutex optionsMu_;
  std::shared_ptr<const CoreOptionsValue> currentOptions_;
  // What damaged tables were kept aside, not told yet (a setup tells it).
  std::mutex keptAsideMu_;
  std::string keptAside_;
  // Guarded by optionsMu_: the stored settings being applied off the start's path (invalid when
  // none is), and whether useOptions was called since that setup began.
  std::shared_future<void> storedSettings_;
  bool optionsGiven_ = false;
  bool engineLogDebug_ = false;  // the engine logger factory's writer: stderr or discard
  EventFeed<CoreInfoResponse> statusFeed_;
  std::atomic<CoreStates> state_{CoreStates::STOPPED};
  EventFeed<LogMessage> logFeed_;
  EventFeed<SystemInfo> systemInfoFeed_;
  EventFeed<OutboundGroupList> outboundsFeed_;
  EventFeed<OutboundGroupList> mainOutboundsFeed_;
  std::mutex startStopMu_;
  mutable std::shared_mutex nameMu_;
  std::string lastStartName_;
  std::shared_ptr<PlatformHook> hook_;

  // Values recorded by Setup.
  mutable std::mutex setupMu_;
  std::string workingDir_;
  std::string tempDir_;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  int64_t statusPort_ = 0;

  // Status cache.
  mutable std::mutex statusMu_;
  std::optional<SystemInfo> statusRecord_;
  std::string statusText_;
  // Outbound caches: [0] all groups, [1] main groups. Only the text is kept: the records of a
  // large profile's groups would hold each server once per group.
  struct OutboundCache {
    mutable std::mutex mu;
    std::string text;
  };
  OutboundCache outboundCaches_[2];
  // Outbound bookkeeping.
  std::mutex bookkeepingMu_;
  std::optional<std::chrono::steady_clock::time_point> lastRead_;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  bool dirty_ = false;
  std::mutex refreshMu_;

  std::once_flag statusRefresherOnce_;
  std::once_flag outboundTaskOnce_;
  std::thread statusRefresher_;
  std::thread outboundTask_;
  // Short tasks (the test after a selection, URL-test probes) running on their own threads.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int runningTasks_ = 0;
};

}  // namespace tarnwick::viruz
