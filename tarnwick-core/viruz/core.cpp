#include "tarnwick-core/viruz/core.h"

#include <malloc.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "engine/log/utf8_text.h"
#include "tarnwick-core/db/app_settings.h"
#include "tarnwick-core/viruz/core_guard.h"

namespace tarnwick::viruz {

Core::Core(CoreDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = std::make_shared<SystemClock>();
  if (!deps_.services) deps_.services = std::make_shared<service_manager::ServiceRegistry>();
}

Core::~Core() {
  AwaitStoredSettings();
  deps_.clock->Cancel();
  if (statusRefresher_.joinable()) statusRefresher_.join();
  if (outboundTask_.joinable()) outboundTask_.join();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [this] { return runningTasks_ == 0; });
}

void Core::pause(std::chrono::milliseconds d) {
  if (deps_.pause) {
    deps_.pause(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void Core::runTask(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    ++runningTasks_;
  }
  std::thread([this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A background task's fault must not end the process.
    }
    std::lock_guard lock(tasksMu_);
    --runningTasks_;
    tasksCv_.notify_all();
  }).detach();
}

void Core::Log(LogLevel level, LogType type, const std::string& text) {
  // Published and observed lines reach the app's log view: UTF-8 like every text leaving the core.
  const std::string message = engine::log::validUtf8(text);
  EngineDefaultLog(EngineLogLevel::DEBUG, message);
  if (deps_.echoLogLines) WriteCoreLogLine(level, type, message);
  if (deps_.logObserver) deps_.logObserver(level, type, message);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  logFeed_.Publish(LogMessage{
      level, type, message,
      Timestamp{secs.count(), static_cast<int32_t>(
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs)
                                      .count())}});
}

std::string Core::LastStartRequestName() const {
  std::shared_lock lock(nameMu_);
  return lastStartName_;
}

void Core::SetLastStartRequestName(const std::string& name) {
  std::unique_lock lock(nameMu_);
  lastStartName_ = name;
}

std::shared_ptr<BoxService> Core::RunningInstance() const {
  std::lock_guard lock(instanceMu_);
  return running_;
}

void Core::setRunning(std::shared_ptr<BoxService> box) {
  std::lock_guard lock(instanceMu_);
  running_ = std::move(box);
}

std::shared_ptr<const CoreOptionsValue> Core::CurrentOptions() const {
  {
    std::lock_guard lock(optionsMu_);
    if (optionsGiven_ || !storedSettings_.valid()) return currentOptions_;
  }
  AwaitStoredSettings();
  std::lock_guard lock(optionsMu_);
  return currentOptions_;
}

void Core::UseOptions(std::shared_ptr<const CoreOptionsValue> options) {
  std::lock_guard lock(optionsMu_);
  currentOptions_ = std::move(options);
  optionsGiven_ = true;
}

void Core::AwaitStoredSettings() const {
  std::shared_future<void> pending;
  {
    std::lock_guard lock(optionsMu_);
    pending = storedSettings_;
  }
  if (pending.valid()) pending.wait();
}

void Core::applyStoredSettings(bool keepGiven) {
  auto stored = readSetting(db::kCoreSettingsJson);
  // A setting never stored is no failure; a table that cannot be opened is told.
  if (!stored && stored.error().message.rfind("NotFound:", 0) != 0) {
    Log(LogLevel::ERROR, LogType::CORE, "stored core settings: " + stored.error().message);
  }
  auto changed = changeCoreSettings(ChangeCoreSettingsRequest{stored ? *stored : ""}, keepGiven);
  if (changed.error) {
    Log(LogLevel::DEBUG, LogType::CORE,
        hcommon::wrap("ChangeCoreSettings", *changed.error).message);
  }
}

hcommon::Result<std::string> Core::readSetting(const char* key) {
  auto table = db::GetTable<db::AppSettings>(tableOptions());
  if (!table) return std::unexpected(table.error());
  auto record = table->Get(key);
  if (!record) return std::unexpected(record.error());
  if (!record->Value.is_string()) return hcommon::fail(std::string("setting ") + key + " is not a text");
  return record->Value.get<std::string>();
}

// State changes.

CoreInfoResponse Core::SetCoreStatus(CoreStates state, MessageType type,
                                     const std::string& message) {
  std::string line = type != MessageType::EMPTY
                         ? ToString(state) + ": " + ToString(type) + " " + message
                         : ToString(state) + ": " + message;
  Log(LogLevel::INFO, LogType::CORE, line);
  state_.store(state);
  CoreInfoResponse info{state, type, message};
  statusFeed_.Publish(info);
  return info;
}

CoreOutcome Core::errorWrapper(MessageType type, const Error& error) {
  Log(LogLevel::FATAL, LogType::CORE, error.message);
  StopAndAlert(MessageType::UNEXPECTED_ERROR, error.message);
  return CoreOutcome{SetCoreStatus(CoreStates::STOPPED, type, error.message), error};
}

void Core::StopAndAlert(MessageType type, const std::string& message) {
  SetCoreStatus(CoreStates::STOPPED, type, message);
  std::shared_ptr<BoxService> box;
  {
    std::lock_guard lock(instanceMu_);
    box = std::move(running_);
  }
  if (!box) return;
  try {
    (void)box->Close();
  } catch (...) {
    // This is already the failure path: a fault while closing adds nothing to report.
  }
}

// Start, stop, restart.

CoreOutcome Core::StartService(const StartRequest& request) {
  return guard<CoreOutcome>(
      "startmobile",
      [&] {
        std::lock_guard lock(startStopMu_);
        return startLocked(request);
      },
      [&](const Error& fault) { return errorWrapper(MessageType::UNEXPECTED_ERROR, fault); });
}

CoreOutcome Core::startLocked(StartRequest request) {
  if (state_.load() != CoreStates::STOPPED) {
    // A running (or starting, or stopping) instance is left alone: only this request is refused.
    Error refused{"instance already started"};
    Log(LogLevel::FATAL, LogType::CORE, refused.message);
    return CoreOutcome{CoreInfoResponse{state_.load(), MessageType::ALREADY_STARTED, refused.message},
                       refused};
  }
  SetCoreStatus(CoreStates::STARTING, MessageType::EMPTY, "");

  if (request.config_path.empty() && request.config_content.empty() && !request.built) {
    AwaitStoredSettings();
    StartRequest saved;
    auto path = readSetting(db::kLastStartRequestPath);
    if (!path) return errorWrapper(MessageType::ERROR_BUILDING_CONFIG, path.error());
    auto content = readSetting(db::kLastStartRequestContent);
    if (!content) return errorWrapper(MessageType::ERROR_BUILDING_CONFIG, content.error());
    auto name = readSetting(db::kLastStartRequestName);
    if (!name) return errorWrapper(MessageType::ERROR_BUILDING_CONFIG, name.error());
    saved.config_path = *path;
    saved.config_content = *content;
    saved.config_name = *name;
    request = saved;
  }
  lastStartRequest_ = request;
  SetLastStartRequestName(request.config_name);

  std::vector<config::LeftOutServer> importLeftOut;
  auto configuration = BuildConfig(request, &importLeftOut);
  if (!configuration) return errorWrapper(MessageType::ERROR_BUILDING_CONFIG, configuration.error());
  // The text current-config.json receives: the one encoding of the configuration the engine runs
  // (the start's only encoding before the engine's ports answer).
  std::string configurationText;

  // What the start records (the request in the settings table, the configuration as
  // current-config.json) is written once the instance has started or failed to, so that the
  // engine's ports answer without waiting for the disk; the same is written either way.
  struct Deferred {
    std::vector<std::function<void()>> writes;
    ~Deferred() {
      for (auto& w : writes) {
        try {
          w();
        } catch (...) {  // a write that faults loses that record only, as a failed write did
        }
      }
    }
  } deferred;
  if (!request.config_path.empty() || !request.config_content.empty() || request.built) {
    SetLastStartRequestName(request.config_name);
    deferred.writes.push_back([this, &request] {
      // A configuration built in this process is recorded as the text it would have been handed
      // over as: it is the configuration before the start's own steps, so not the text of
      // current-config.json, and its encoding waits until here, off the start's path.
      std::string content = request.config_content;
      if (request.built) {
        auto text = deps_.builder->ToJson(*request.built);
        if (!text) return;
        content = std::move(*text);
      }
      // After the stored settings, whose write goes to the same table first.
      AwaitStoredSettings();
      if (auto table = db::GetTable<db::AppSettings>(tableOptions())) {
        auto saved = table->UpdateInsert({{db::kLastStartRequestPath, request.config_path},
                                          {db::kLastStartRequestContent, content},
                                          {db::kLastStartRequestName, request.config_name}});
        if (!saved) {
          Log(LogLevel::ERROR, LogType::CORE, "saving the start request: " + saved.error().message);
        }
      }
    });
  }

  Log(LogLevel::DEBUG, LogType::CORE, "Main Service pre start");
  if (auto st = deps_.services->OnMainServicePreStart(*configuration); !st) {
    return errorWrapper(MessageType::ERROR_EXTENSION, st.error());
  }

  EngineOptions& cfg = *configuration;
  if (cfg.route) cfg.route->overrideAndroidVpn = false;

  std::string workingDir;
  {
    std::lock_guard lock(setupMu_);
    workingDir = workingDir_;
  }
  std::string savePath = workingDir.empty() ? std::string("data/current-config.json")
                                            : workingDir + "/data/current-config.json";
  Log(LogLevel::DEBUG, LogType::CORE, "Saving config to " + savePath);
  // The one encoding of the start: the typed configuration goes to the engine, its text to
  // current-config.json. The text is written on a thread of its own while the engine's instance
  // is made from the same configuration, which neither changes; a failed encoding still stops
  // the start before the instance starts, and is the failure the start reports.
  std::future<hcommon::Result<std::string>> encoding =
      std::async(std::launch::async, [this, &cfg] { return deps_.builder->ToJson(cfg); });
  auto encoded = [&]() -> hcommon::Status {
    auto text = encoding.get();
    if (!text) return std::unexpected(text.error());
    configurationText = std::move(*text);
    deferred.writes.push_back([this, savePath, &configurationText] {
      (void)deps_.builder->SaveCurrentConfig(savePath, configurationText);
    });
    return {};
  };

  if (cfg.route) {
    auto flag = [](bool on) { return on ? "true" : "false"; };
    Log(LogLevel::DEBUG, LogType::CORE,
        std::string("Runtime route options on linux: override_android_vpn=") +
            flag(cfg.route->overrideAndroidVpn) +
            " auto_detect_interface=" + flag(cfg.route->autoDetectInterface));
  }

  deps_.engine->SetMemoryLimit(!request.disable_memory_limit);

  auto box = NewService(cfg, importLeftOut);
  if (auto st = encoded(); !st) {
    if (box) (void)(*box)->Close();
    return errorWrapper(MessageType::ERROR_BUILDING_CONFIG, st.error());
  }
  if (!box) return errorWrapper(MessageType::CREATE_SERVICE, box.error());

  Log(LogLevel::DEBUG, LogType::CORE,
      std::string("Stating Service with delay ?") + (request.delay_start ? "true" : "false"));
  if (request.delay_start) pause(std::chrono::seconds(1));

  if (auto st = (*box)->Start(); !st) {
    (void)(*box)->Close();
    return errorWrapper(MessageType::START_SERVICE, st.error());
  }

  setRunning(*box);
  refreshFFISnapshotCaches();
  return CoreOutcome{SetCoreStatus(CoreStates::STARTED, MessageType::EMPTY, ""), std::nullopt};
}

hcommon::Result<std::shared_ptr<BoxService>> Core::NewService(
    const engine::option::Options& configuration,
    const std::vector<config::LeftOutServer>& leftOut) {
  // A start has switched it off already: a copy of a large configuration would only delay the
  // engine.
  const engine::option::Options* used = &configuration;
  std::optional<engine::option::Options> adjusted;
  if (configuration.route && configuration.route->overrideAndroidVpn) {
    adjusted = configuration;
    adjusted->route->overrideAndroidVpn = false;
    used = &*adjusted;
  }
  malloc_trim(0);
  EngineContext context;
  {
    std::lock_guard lock(setupMu_);
    context.working_dir = workingDir_;
    context.temp_dir = tempDir_;
    context.uid = uid_;
    context.gid = gid_;
  }
  if (auto options = CurrentOptions()) context.test_url = options->ConnectionTestUrl();
  for (const auto& s : leftOut) context.left_out.emplace_back(s.tag, s.reason);
  context.log = [this](EngineLogLevel level, const std::string& message) {
    Log(CoreLevelOf(level), LogType::SERVICE, message);
  };
  auto instance = deps_.engine->Create(context, *used);
  if (!instance) return std::unexpected(hcommon::wrap("create service", instance.error()));
  malloc_trim(0);
  std::shared_ptr<UrlTestHistory> history = (*instance)->History();
  return std::make_shared<BoxService>(std::move(*instance), std::move(history));
}

CoreOutcome Core::Stop() {
  return guard<CoreOutcome>(
      "stop",
      [&] {
        std::lock_guard lock(startStopMu_);
        return stopLocked();
      },
      [&](const Error& fault) { return errorWrapper(MessageType::UNEXPECTED_ERROR, fault); });
}

CoreOutcome Core::stopLocked() {
  SetCoreStatus(CoreStates::STOPPING, MessageType::EMPTY, "");
  std::shared_ptr<BoxService> box = RunningInstance();
  if (!box) {
    return CoreOutcome{SetCoreStatus(CoreStates::STOPPED, MessageType::ALREADY_STOPPED, ""),
                       std::nullopt};
  }
  // Cleared first, so a close that faults leaves no half-closed instance behind as running.
  setRunning(nullptr);
  Status closed = box->Close();
  refreshFFISnapshotCaches();
  if (!closed) return errorWrapper(MessageType::UNEXPECTED_ERROR, closed.error());
  return CoreOutcome{SetCoreStatus(CoreStates::STOPPED, MessageType::EMPTY, ""), std::nullopt};
}

CoreOutcome Core::Restart(const StartRequest& request) {
  return guard<CoreOutcome>(
      "startmobile",
      [&] {
        EngineDefaultLog(EngineLogLevel::DEBUG, "[Service] Restarting");
        CoreOutcome stopped = Stop();
        if (stopped.error) return stopped;
        return StartService(request);
      },
      [&](const Error& fault) { return errorWrapper(MessageType::UNEXPECTED_ERROR, fault); });
}

Answer<hcommon::Response> Core::SetSystemProxyEnabled(const SetSystemProxyEnabledRequest& request) {
  if (auto st = deps_.engine->SetSystemProxy(request.is_enabled); !st) {
    return {hcommon::FailedResponse(st.error().message), st.error()};
  }
  return {hcommon::Response{}, std::nullopt};
}

Answer<WarpGenerationResponse> Core::GenerateWarpConfig(const GenerateWarpConfigRequest&) {
  return {std::nullopt, Error{"WARP generation is disabled in this build"}};
}

}  // namespace tarnwick::viruz
