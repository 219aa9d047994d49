// Start, stop and restart on a fake engine: the failure table (error text, status lines, final
// state), the saved start request, and the fault guard.
#include <gtest/gtest.h>

#include "engine/option/codec.h"

#include "tarnwick-core/db/app_settings.h"
#include "tarnwick-core/testing/core_fixture.h"

namespace tarnwick::testing {
namespace {

class FailingPreStart : public service_manager::ExtensionService {
 public:
  hcommon::Status Dispose() override { return {}; }
  hcommon::Status Start() override { return {}; }
  hcommon::Status OnMainServicePreStart(const engine::option::Options&) override {
    return hcommon::fail("extension refused");
  }
};

using Lifecycle = CoreFixture;

TEST_F(Lifecycle, StartThenStopWalksTheStates) {
  StartWith({Plain("proxy")});
  EXPECT_EQ(core->state(), CoreStates::STARTED);
  EXPECT_EQ(TakeStatusLines(), (std::vector<std::string>{"STARTING: ", "STARTED: "}));

  auto stopped = core->Stop();
  EXPECT_FALSE(stopped.error);
  EXPECT_EQ(stopped.info.core_state, CoreStates::STOPPED);
  EXPECT_EQ(TakeStatusLines(), (std::vector<std::string>{"STOPPING: ", "STOPPED: "}));
  EXPECT_EQ(engine->made.at(0)->closed.load(), 1);
  EXPECT_EQ(core->runningInstance(), nullptr);
}

TEST_F(Lifecycle, StopWithNothingRunningIsNoFailure) {
  auto out = core->Stop();
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.info.message_type, MessageType::ALREADY_STOPPED);
  // The empty message leaves the separating space at the end of the line.
  EXPECT_EQ(TakeStatusLines(),
            (std::vector<std::string>{"STOPPING: ", "STOPPED: ALREADY_STOPPED "}));
}

// Each row makes one start step fail and checks what the caller and the log see, and what the
// start leaves behind: an instance it made is closed and never runs, and the records written
// either way are those of the steps before the failure.
TEST_F(Lifecycle, FailedStartsEndStoppedWithTheirMessageType) {
  struct Case {
    const char* name;
    std::function<StartRequest(Lifecycle&)> arrange;
    std::string error;  // exact text; a trailing '*' compares the prefix only
    MessageType type;
    bool instanceMade;
    bool requestSaved;        // the request went to the settings table
    bool configurationSaved;  // current-config.json was written
  };
  const std::vector<Case> cases = {
      {"saved request missing", [](Lifecycle&) { return StartRequest{}; }, "NotFound: *",
       MessageType::ERROR_BUILDING_CONFIG, false, false, false},
      {"file unreadable",
       [](Lifecycle& f) {
         StartRequest r;
         r.config_path = f.dir + "/missing.json";
         return r;
       },
       "open {dir}/missing.json: No such file or directory", MessageType::ERROR_BUILDING_CONFIG,
       false, false, false},
      {"builder error",
       [](Lifecycle&) {
         StartRequest r;
         r.config_content = "broken";
         return r;
       },
       "cannot convert profile", MessageType::ERROR_BUILDING_CONFIG, false, false, false},
      {"configuration does not encode",
       [](Lifecycle&) {
         StartRequest r;
         r.config_content = R"({"outbounds":[{"type":"direct","tag":"unencodable"}]})";
         r.enable_raw_config = true;
         return r;
       },
       "json: unsupported value", MessageType::ERROR_BUILDING_CONFIG, true, true, false},
      {"extension pre-start",
       [](Lifecycle& f) {
         f.services->RegisterFirst(std::make_shared<FailingPreStart>());
         StartRequest r;
         r.config_content = "{}";
         return r;
       },
       "extension refused", MessageType::ERROR_EXTENSION, false, true, false},
      {"engine create",
       [](Lifecycle& f) {
         f.engine->createError = "unknown outbound type: warp";
         StartRequest r;
         r.config_content = "{}";
         return r;
       },
       "create service: unknown outbound type: warp", MessageType::CREATE_SERVICE, false, true,
       true},
      {"engine start",
       [](Lifecycle& f) {
         auto instance = std::make_shared<FakeInstance>();
         instance->startError = "listen tcp 127.0.0.1:12334: address already in use";
         f.engine->queued.push_back(instance);
         StartRequest r;
         r.config_content = "{}";
         return r;
       },
       "listen tcp 127.0.0.1:12334: address already in use", MessageType::START_SERVICE, true, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::filesystem::remove_all(dir + "/data");  // each row starts without stored records
    SetUp();
    StartRequest request = c.arrange(*this);
    auto out = core->StartService(request);
    ASSERT_TRUE(out.error);
    std::string text = out.error->message;
    std::string want = c.error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir);
    if (want.back() == '*') {
      EXPECT_EQ(text.rfind(want.substr(0, want.size() - 1), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, want);
    }
    EXPECT_EQ(out.info.core_state, CoreStates::STOPPED);
    EXPECT_EQ(out.info.message_type, c.type);
    EXPECT_EQ(out.info.message, text);
    EXPECT_EQ(core->state(), CoreStates::STOPPED);
    EXPECT_EQ(core->runningInstance(), nullptr);
    EXPECT_EQ(TakeStatusLines(),
              (std::vector<std::string>{"STARTING: ", "STOPPED: UNEXPECTED_ERROR " + text,
                                        "STOPPED: " + ToString(c.type) + " " + text}));
    auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FATAL CORE " + text), lines.end());

    ASSERT_EQ(engine->made.size(), c.instanceMade ? 1u : 0u);
    for (const auto& made : engine->made) {
      EXPECT_EQ(made->started.load(), c.type == MessageType::START_SERVICE ? 1 : 0);
      EXPECT_EQ(made->closed.load(), 1);
    }
    auto table = db::GetTable<db::AppSettings>(TableOptionsFor());
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(bool(table->Get(db::kLastStartRequestContent)), c.requestSaved);
    EXPECT_EQ(builder->Saved().count("data/current-config.json"), c.configurationSaved ? 1u : 0u);
  }
}

TEST_F(Lifecycle, FailedEngineStartClosesTheNewInstanceAndNeverRunsIt) {
  // The engine's start refuses, or faults (throws) midway.
  for (bool faults : {false, true}) {
    SCOPED_TRACE(faults ? "start faults" : "start refuses");
    auto instance = std::make_shared<FakeInstance>();
    if (faults) {
      instance->startGate = [] { throw std::runtime_error("start exploded"); };
    } else {
      instance->startError = "bind failed";
    }
    engine->queued.push_back(instance);
    StartRequest r;
    r.config_content = "{}";
    ASSERT_TRUE(core->StartService(r).error);
    EXPECT_EQ(instance->closed.load(), 1);
    EXPECT_EQ(core->state(), CoreStates::STOPPED);
    EXPECT_EQ(core->SnapshotOutboundsJSON(false),
              R"({"error":"core service is not started","ok":false})");
  }
}

TEST_F(Lifecycle, RefusedStartLeavesTheRunningInstanceAlone) {
  auto running = StartWith({Plain("proxy")});
  TakeStatusLines();
  StartRequest again;
  again.config_content = "{}";
  auto out = core->StartService(again);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "instance already started");
  EXPECT_EQ(out.info.message_type, MessageType::ALREADY_STARTED);
  EXPECT_EQ(core->state(), CoreStates::STARTED);
  EXPECT_EQ(running->closed.load(), 0);
  EXPECT_EQ(core->runningInstance().get() != nullptr, true);
  EXPECT_TRUE(TakeStatusLines().empty());
  auto lines = Lines();
  EXPECT_EQ(lines.back(), "FATAL CORE instance already started");
}

TEST_F(Lifecycle, AStartWaitsForTheStartHoldingTheLockAndIsThenRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto first = std::make_shared<FakeInstance>();
  first->startGate = [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  engine->queued.push_back(first);
  StartRequest r;
  r.config_content = "{}";
  std::thread a([&] { EXPECT_FALSE(core->StartService(r).error); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> secondDone{false};
  std::optional<std::string> secondError;
  std::thread b([&] {
    auto out = core->StartService(r);
    if (out.error) secondError = out.error->message;
    secondDone = true;
  });
  EXPECT_FALSE(secondDone.load());  // still waiting behind the first start (it holds the lock)
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  a.join();
  b.join();
  EXPECT_EQ(secondError, "instance already started");
  EXPECT_EQ(core->state(), CoreStates::STARTED);
  EXPECT_EQ(engine->made.size(), 1u);
}

TEST_F(Lifecycle, CloseFailureOnStopIsReportedTwiceAsUnexpected) {
  auto running = StartWith({Plain("proxy")});
  running->closeError = "close tun: device busy";
  TakeStatusLines();
  auto out = core->Stop();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "close tun: device busy");
  EXPECT_EQ(TakeStatusLines(), (std::vector<std::string>{
                                   "STOPPING: ", "STOPPED: UNEXPECTED_ERROR close tun: device busy",
                                   "STOPPED: UNEXPECTED_ERROR close tun: device busy"}));
  EXPECT_EQ(core->state(), CoreStates::STOPPED);
  EXPECT_EQ(core->runningInstance(), nullptr);
}

TEST_F(Lifecycle, FaultsBecomePanicTextsAfterAPause) {
  builder->fault = true;
  StartRequest r;
  r.config_content = "{}";
  r.enable_raw_config = true;
  auto started = core->StartService(r);
  ASSERT_TRUE(started.error);
  EXPECT_EQ(started.error->message, "startmobile panic: builder exploded");
  EXPECT_EQ(started.info.message_type, MessageType::UNEXPECTED_ERROR);
  auto lines = TakeStatusLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "STARTING: ");
  EXPECT_EQ(lines[1].rfind("STOPPED: UNEXPECTED_ERROR startmobile panic: ", 0), 0u);
  EXPECT_EQ(lines[2], lines[1]);
  EXPECT_EQ(Pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}));

  // The start-stop lock was released before the pause: the core still starts and stops.
  builder->fault = false;
  auto running = StartWith({Plain("proxy")});
  running->closeThrows = true;
  auto stopped = core->Stop();
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->message, "stop panic: close exploded");
  EXPECT_EQ(core->state(), CoreStates::STOPPED);
  EXPECT_EQ(Pauses().size(), 2u);
}

TEST_F(Lifecycle, StartWithoutPathOrContentReplaysTheSavedRequest) {
  std::string profile = file("profile.json", R"({"outbounds":[]})");
  StartRequest first;
  first.config_path = profile;
  first.config_name = "Work";
  first.disable_memory_limit = true;
  ASSERT_FALSE(core->StartService(first).error);
  ASSERT_FALSE(core->Stop().error);

  StartRequest empty;
  empty.disable_memory_limit = true;  // not carried over: the replay has every flag false
  ASSERT_FALSE(core->StartService(empty).error);
  EXPECT_EQ(core->LastStartRequestName(), "Work");
  EXPECT_EQ(engine->memoryLimits, (std::vector<bool>{false, true}));
  EXPECT_EQ(engine->configurations.size(), 2u);
  EXPECT_EQ(engine->configurations[0], engine->configurations[1]);
}

TEST_F(Lifecycle, StartSavesTheConfigurationItHandsToTheEngine) {
  StartRequest r;
  r.config_content = R"({"route":{"auto_detect_interface":true,"override_android_vpn":true}})";
  r.enable_raw_config = true;
  r.delay_start = true;
  ASSERT_FALSE(core->StartService(r).error);
  // The engine receives the decoded model, whose encoding leaves false members out.
  auto handed = nlohmann::json::parse(engine->configurations.at(0));
  auto handedModel = engine::option::decodeOptions(engine->configurations.at(0));
  ASSERT_TRUE(handedModel && handedModel->route);
  EXPECT_TRUE(handedModel->route->autoDetectInterface);
  EXPECT_FALSE(handedModel->route->overrideAndroidVpn);
  auto saved = builder->Saved();
  ASSERT_EQ(saved.count("data/current-config.json"), 1u);  // no setup: the current directory
  auto savedModel = engine::option::decodeOptions(saved["data/current-config.json"]);
  ASSERT_TRUE(savedModel) << savedModel.error().message;
  EXPECT_EQ(nlohmann::json::parse(engine::option::encodeOptionsText(*savedModel)), handed);
  auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG CORE Runtime route options on linux: override_android_vpn=false "
                      "auto_detect_interface=true"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG CORE Stating Service with delay ?true"),
            lines.end());
  EXPECT_EQ(Pauses(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
}

// The start's records are off its path: the configuration file is written once the engine has
// started (its ports answer meanwhile), and a start the engine refuses still writes it.
TEST_F(Lifecycle, TheConfigurationIsSavedAfterTheEngineStarts) {
  const std::string file = "data/current-config.json";
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "started");
    auto instance = std::make_shared<FakeInstance>();
    if (refused) instance->startError = "port taken";
    std::optional<std::string> savedAtStart;
    instance->startGate = [&] { savedAtStart = builder->Saved()[file]; };
    engine->queued.push_back(instance);
    StartRequest r;
    r.config_content = refused ? R"({"log":{"level":"warn"}})" : "{}";
    EXPECT_EQ(bool(core->StartService(r).error), refused);
    ASSERT_TRUE(savedAtStart.has_value());
    const std::string saved = builder->Saved()[file];
    EXPECT_FALSE(saved.empty());
    EXPECT_NE(saved, *savedAtStart)
        << "this start's configuration was written before the engine started";
    if (!refused) {
      ASSERT_FALSE(core->Stop().error);
    }
  }
}

TEST_F(Lifecycle, RestartWhileStoppedStopsThenStarts) {
  StartRequest r;
  r.config_content = "{}";
  auto out = core->Restart(r);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(core->state(), CoreStates::STARTED);
  EXPECT_EQ(TakeStatusLines(), (std::vector<std::string>{"STOPPING: ", "STOPPED: ALREADY_STOPPED ",
                                                         "STARTING: ", "STARTED: "}));
}

TEST_F(Lifecycle, SystemProxySwitchAndWarpAnswerWithTheirErrors) {
  engine->systemProxyError = "dial command server: connection refused";
  auto proxy = core->SetSystemProxyEnabled({true});
  ASSERT_TRUE(proxy.error);
  EXPECT_EQ(proxy.record->code, hcommon::ResponseCode::FAILED);
  EXPECT_EQ(proxy.record->message, "dial command server: connection refused");

  auto warp = core->GenerateWarpConfig({});
  EXPECT_FALSE(warp.record);
  ASSERT_TRUE(warp.error);
}

TEST_F(Lifecycle, TraceLinesOfTheEngineHaveLevelFive) {
  EXPECT_EQ(ToString(CoreLevelOf(EngineLogLevel::TRACE)), "5");
  EXPECT_EQ(ToString(CoreLevelOf(EngineLogLevel::WARN)), "WARNING");
  core->Log(CoreLevelOf(EngineLogLevel::TRACE), LogType::SERVICE, "dns: exchanged");
  EXPECT_EQ(Lines().back(), "5 SERVICE dns: exchanged");
}

}  // namespace
}  // namespace tarnwick::testing
