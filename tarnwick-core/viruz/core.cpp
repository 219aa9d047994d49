#include "tarnwick-core/viruz/core.h"

#include <malloc.h>

#include <functional>
#include <future>
#include <thread>
#include <utility>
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
  awaitStoredSettings();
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
      Timestamp{secs.count(),
                static_cast<int32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count())}});
}

std::string Core::LastStartRequestName() const {
  std::shared_lock lock(nameMu_);
  return lastStartName_;
}

void Core::SetLastStartRequestName(const std::string& name) {
  std::unique_lock lock(nameMu_);
  lastStartName_ = name;
}

std::shared_ptr<BoxService> Core::runningInstance() const {
  std::lock_guard lock(instanceMu_);
  return running_;
}

void Core::setRunning(std::shared_ptr<BoxService> box) {
  std::lock_guard lock(instanceMu_);
  running_ = std::move(box);
}

std::shared_ptr<const CoreOptionsValue> Core::currentOptions() const {
  {
    std::lock_guard lock(optionsMu_);
    if (optionsGiven_ || !storedSettings_.valid()) return currentOptions_;
  }
  awaitStoredSettings();
  std::lock_guard lock(optionsMu_);
  return currentOptions_;
}

void Core::useOptions(std::shared_ptr<const CoreOptionsValue> options) {
  std::lock_guard lock(optionsMu_);
  currentOptions_ = std::move(options);
  optionsGiven_ = true;
}

void Core::awaitStoredSettings() const {
  std::shared_future<void> pending;
  {
    std::lock_guard lock(optionsMu_);
    pending = storedSettings_;
  }
  if (pending.valid()) pending.wait();
}

db::TableOptions Core::tableOptions() {
  db::TableOptions options = deps_.tables;
  options.keptAside = [this](const std::string& notice) {
    Log(LogLevel::ERROR, LogType::CORE, notice);
    std::lock_guard lock(keptAsideMu_);
    keptAside_ += (keptAside_.empty() ? "" : "\n") + notice;
  };
  return options;
}

std::optional<std::string> Core::takeKeptAsideNotice() {
  std::lock_guard lock(keptAsideMu_);
  if (keptAside_.empty()) return std::nullopt;
  return std::exchange(keptAside_, std::string());
}

std::optional<Error> Core::applyStoredSettings(bool keepGiven) {
  auto stored = readSetting(db::kCoreSettingsJson);
  // A setting never stored is no failure; a table that cannot be opened is told.
  std::optional<Error> tableFailure;
  if (!stored && stored.error().message.rfind("NotFound:", 0) != 0) {
    tableFailure = Error{"stored core settings: " + stored.error().message};
    Log(LogLevel::ERROR, LogType::CORE, tableFailure->message);
  } else if (auto notice = takeKeptAsideNotice()) {
    // The setup goes on with a fresh table; whoever set the core up is told once what was kept,
    // and the next setup finds nothing to tell.
    tableFailure = Error{*notice + " Connect again to go on with the default settings."};
  }
  auto changed =
      changeCoreSettings(ChangeCoreSettingsRequest{stored ? *stored : ""}, keepGiven, false);
  if (changed.error) {
    Log(LogLevel::DEBUG, LogType::CORE,
        hcommon::wrap("ChangeCoreSettings", *changed.error).message);
  }
  return tableFailure;
}

hcommon::Result<std::string> Core::readSetting(const char* key) {
  auto table = db::GetTable<db::AppSettings>(tableOptions());
  if (!table) return std::unexpected(table.error());
  auto record = table->Get(key);
  if (!record) return std::unexpected(record.error());
  if (!record->Value.is_string())
    return hcommon::fail(std::string("setting ") + key + " is not a text");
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

// What one start carries from step to step. Members end in reverse order: the encoding reads the
// configuration, so it is declared after it.
struct Core::StartRun {
  // The request is read where it is (its content may be a whole profile); `saved` holds the
  // stored one an empty request starts.
  const StartRequest* request = nullptr;
  StartRequest saved;
  // Whether the request goes to the settings table when the start ends.
  bool recordRequest = false;
  EngineOptions configuration;
  std::string savePath;  // where current-config.json goes
  // The one encoding of the start: the typed configuration goes to the engine, its text to
  // current-config.json, made on a thread of its own while the engine's instance is made.
  std::future<hcommon::Result<std::string>> encoding;
  // The text current-config.json receives, once the configuration has encoded.
  std::optional<std::string> configurationText;
  // The instance this start made and has not yet made the running one.
  std::shared_ptr<BoxService> instance;
  std::optional<Error> createError;
  // The servers the profile's import left out, named again in the engine's start log.
  std::vector<config::LeftOutServer> importLeftOut;
  // What the build changed in the profile and logged, told again in the engine's log.
  std::vector<std::string> notes;
  // The text the request's built model is recorded as, made before the start took the model.
  std::optional<std::string> builtText;
};

CoreOutcome Core::startLocked(const StartRequest& given) {
  // A running (or starting, or stopping) instance is left alone: only this request is refused.
  if (state_.load() != CoreStates::STOPPED) return refuseStart();
  SetCoreStatus(CoreStates::STARTING, MessageType::EMPTY, "");

  StartRun run;
  run.request = &given;
  // What the start records is written once the instance has started or failed to (also when a
  // step faults), so that the engine's ports answer without waiting for the disk; only the
  // request of a model the start took is recorded before, so its text is not held meanwhile.
  struct RecordsAtEnd {
    Core& core;
    StartRun& run;
    ~RecordsAtEnd() { core.writeStartRecords(run); }
  } records{*this, run};

  static constexpr StartStep kSteps[] = {
      &Core::takeStartRequest, &Core::buildStartConfiguration, &Core::runPreStart,
      &Core::beginEncoding,    &Core::prepareEngine,           &Core::createInstance,
      &Core::finishEncoding,   &Core::checkInstanceCreated,    &Core::startInstance,
  };
  try {
    for (StartStep step : kSteps) {
      if (auto failed = (this->*step)(run)) {
        undoStart(run);
        return errorWrapper(failed->type, failed->error);
      }
    }
  } catch (...) {
    // A step that faults (the caller reports the fault) leaves no instance open behind it.
    undoStart(run);
    throw;
  }
  return finishStart(run);
}

CoreOutcome Core::refuseStart() {
  Error refused{"instance already started"};
  Log(LogLevel::FATAL, LogType::CORE, refused.message);
  return CoreOutcome{CoreInfoResponse{state_.load(), MessageType::ALREADY_STARTED, refused.message},
                     refused};
}

// A request without a configuration starts the last one whose configuration was built, with
// every flag false.
std::optional<Core::StartFailure> Core::takeStartRequest(StartRun& run) {
  const StartRequest& request = *run.request;
  if (request.config_path.empty() && request.config_content.empty() && !request.built) {
    awaitStoredSettings();
    StartRequest& saved = run.saved;
    const std::pair<const char*, std::string*> keys[] = {
        {db::kLastStartRequestPath, &saved.config_path},
        {db::kLastStartRequestContent, &saved.config_content},
        {db::kLastStartRequestName, &saved.config_name},
    };
    for (const auto& [key, field] : keys) {
      auto value = readSetting(key);
      if (!value) return StartFailure{MessageType::ERROR_BUILDING_CONFIG, value.error()};
      *field = std::move(*value);
    }
    run.request = &saved;
  }
  SetLastStartRequestName(run.request->config_name);
  return std::nullopt;
}

std::optional<Core::StartFailure> Core::buildStartConfiguration(StartRun& run) {
  // A built model only the request holds is taken rather than copied; its record, the model as it
  // was handed over, is encoded before the start's own steps change it. A shared one is encoded at
  // the end, off the start's path.
  const StartRequest& given = *run.request;
  if (given.built && given.built.use_count() == 1) {
    auto text = deps_.builder->ToJson(*given.built);
    if (text) run.builtText = std::move(*text);
  }
  auto configuration =
      BuildConfig(given, &run.importLeftOut, run.builtText.has_value(), &run.notes);
  if (!configuration) {
    return StartFailure{MessageType::ERROR_BUILDING_CONFIG, configuration.error()};
  }
  run.configuration = std::move(*configuration);
  const StartRequest& request = *run.request;
  if (!request.config_path.empty() || !request.config_content.empty() || request.built) {
    SetLastStartRequestName(request.config_name);
    run.recordRequest = true;
  }
  // The text of a taken model is recorded now, not held beside the engine being made: the start
  // records the same whether it succeeds or not.
  if (run.builtText) recordStartRequest(run);
  return std::nullopt;
}

std::optional<Core::StartFailure> Core::runPreStart(StartRun& run) {
  Log(LogLevel::DEBUG, LogType::CORE, "Main Service pre start");
  if (auto st = deps_.services->OnMainServicePreStart(run.configuration); !st) {
    return StartFailure{MessageType::ERROR_EXTENSION, st.error()};
  }
  return std::nullopt;
}

// The text is made while the engine's instance is made from the same configuration, which
// neither changes; a failed encoding still stops the start before the instance starts, and is
// the failure the start reports (finishEncoding).
std::optional<Core::StartFailure> Core::beginEncoding(StartRun& run) {
  EngineOptions& configuration = run.configuration;
  if (configuration.route) configuration.route->overrideAndroidVpn = false;
  std::string workingDir;
  {
    std::lock_guard lock(setupMu_);
    workingDir = workingDir_;
  }
  run.savePath = workingDir.empty() ? std::string("data/current-config.json")
                                    : workingDir + "/data/current-config.json";
  Log(LogLevel::DEBUG, LogType::CORE, "Saving config to " + run.savePath);
  run.encoding = std::async(
      std::launch::async, [this, &configuration] { return deps_.builder->ToJson(configuration); });
  return std::nullopt;
}

std::optional<Core::StartFailure> Core::prepareEngine(StartRun& run) {
  if (const auto& route = run.configuration.route) {
    auto flag = [](bool on) { return on ? "true" : "false"; };
    Log(LogLevel::DEBUG, LogType::CORE,
        std::string("Runtime route options on linux: override_android_vpn=") +
            flag(route->overrideAndroidVpn) +
            " auto_detect_interface=" + flag(route->autoDetectInterface));
  }
  deps_.engine->SetMemoryLimit(!run.request->disable_memory_limit);
  return std::nullopt;
}

// A failure to create is kept, not reported: a configuration that does not encode is the
// earlier failure and is reported first (checkInstanceCreated reports this one).
std::optional<Core::StartFailure> Core::createInstance(StartRun& run) {
  auto box = NewService(run.configuration, run.importLeftOut, run.notes);
  if (box) {
    run.instance = std::move(*box);
  } else {
    run.createError = box.error();
  }
  return std::nullopt;
}

std::optional<Core::StartFailure> Core::finishEncoding(StartRun& run) {
  auto text = run.encoding.get();
  if (!text) return StartFailure{MessageType::ERROR_BUILDING_CONFIG, text.error()};
  run.configurationText = std::move(*text);
  // The instance is made and the text taken: a large configuration does not stay beside the
  // running engine while the start records it and the snapshots are made, and the pages it held
  // go back to the system before those are made.
  run.configuration = EngineOptions{};
  malloc_trim(0);
  return std::nullopt;
}

std::optional<Core::StartFailure> Core::checkInstanceCreated(StartRun& run) {
  if (run.createError) return StartFailure{MessageType::CREATE_SERVICE, *run.createError};
  return std::nullopt;
}

std::optional<Core::StartFailure> Core::startInstance(StartRun& run) {
  Log(LogLevel::DEBUG, LogType::CORE,
      std::string("Stating Service with delay ?") + (run.request->delay_start ? "true" : "false"));
  if (run.request->delay_start) pause(std::chrono::seconds(1));
  if (auto st = run.instance->Start(); !st) {
    return StartFailure{MessageType::START_SERVICE, st.error()};
  }
  return std::nullopt;
}

// The instance a failed start made never becomes the running one: it is closed here.
void Core::undoStart(StartRun& run) {
  if (!run.instance) return;
  (void)run.instance->Close();
  run.instance.reset();
}

CoreOutcome Core::finishStart(StartRun& run) {
  setRunning(std::move(run.instance));
  refreshFFISnapshotCaches();
  return CoreOutcome{SetCoreStatus(CoreStates::STARTED, MessageType::EMPTY, ""), std::nullopt};
}

namespace {

// A write that faults loses that record only, as a failed write does.
void writeRecord(const std::function<void()>& record) {
  try {
    record();
  } catch (...) {
  }
}

}  // namespace

// The same is written whether the start succeeded or not.
void Core::writeStartRecords(StartRun& run) {
  recordStartRequest(run);
  if (run.configurationText) {
    writeRecord(
        [&] { (void)deps_.builder->SaveCurrentConfig(run.savePath, *run.configurationText); });
  }
}

void Core::recordStartRequest(StartRun& run) {
  if (!std::exchange(run.recordRequest, false)) return;
  writeRecord([&] { saveStartRequest(*run.request, std::exchange(run.builtText, std::nullopt)); });
}

void Core::saveStartRequest(const StartRequest& request, std::optional<std::string> builtText) {
  // A configuration built in this process is recorded as the text it would have been handed over
  // as: it is the configuration before the start's own steps, so not the text of
  // current-config.json, and its encoding waits until here, off the start's path, unless the
  // start took the model.
  std::string content;
  if (builtText) {
    content = std::move(*builtText);
  } else if (request.built) {
    auto text = deps_.builder->ToJson(*request.built);
    if (!text) return;
    content = std::move(*text);
  } else {
    content = request.config_content;
  }
  // After the stored settings, whose write goes to the same table first.
  awaitStoredSettings();
  if (auto table = db::GetTable<db::AppSettings>(tableOptions())) {
    // The content (a whole configuration) is moved into its record, not copied.
    std::vector<db::AppSettings> records;
    records.push_back({db::kLastStartRequestPath, request.config_path});
    records.push_back({db::kLastStartRequestContent, std::move(content)});
    records.push_back({db::kLastStartRequestName, request.config_name});
    auto saved = table->UpdateInsert(std::move(records));
    if (!saved) {
      Log(LogLevel::ERROR, LogType::CORE, "saving the start request: " + saved.error().message);
    }
  }
}

hcommon::Result<std::shared_ptr<BoxService>> Core::NewService(
    const engine::option::Options& configuration, const std::vector<config::LeftOutServer>& leftOut,
    const std::vector<std::string>& notes) {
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
  if (auto options = currentOptions()) context.test_url = options->ConnectionTestUrl();
  for (const auto& s : leftOut) context.left_out.emplace_back(s.tag, s.reason);
  context.notes = notes;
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
  std::shared_ptr<BoxService> box = runningInstance();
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
