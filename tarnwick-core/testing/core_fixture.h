// A core on fakes in a private temporary directory, for the core's unit tests. Log lines and
// pauses are recorded so tests can check them without waiting.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "tarnwick-core/testing/fakes.h"
#include "tarnwick-core/viruz/core.h"

namespace tarnwick::testing {

class CoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    engine = std::make_shared<FakeEngine>();
    builder = std::make_shared<FakeBuilder>();
    clock = std::make_shared<FakeClock>();
    services = std::make_shared<service_manager::ServiceRegistry>();
    makeCore();
  }

  void TearDown() override { core.reset(); }

  db::TableOptions TableOptionsFor() {
    db::TableOptions t;
    t.directory = dir + "/data";
    t.attempts = 3;
    // A held table's retries do not wait, unless the test waits in `tableRetry`.
    t.sleep = [this](std::chrono::milliseconds) {
      if (tableRetry) tableRetry();
    };
    return t;
  }

  void makeCore() {
    core.reset();
    clock = std::make_shared<FakeClock>();  // the old core cancelled its clock
    CoreDeps deps;
    deps.engine = engine;
    deps.builder = builder;
    deps.clock = clock;
    deps.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(d);
    };
    deps.tables = TableOptionsFor();
    deps.processEffects = false;
    deps.services = services;
    deps.logObserver = [this](LogLevel level, LogType type, const std::string& message) {
      std::lock_guard lock(mu);
      lines.push_back(ToString(level) + " " + ToString(type) + " " + message);
    };
    core = std::make_unique<Core>(std::move(deps));
  }

  // A file in the temporary directory holding `text`.
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  // The status lines ("<STATE>: ...") logged since the last call.
  std::vector<std::string> TakeStatusLines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (size_t i = taken; i < lines.size(); ++i) {
      if (lines[i].rfind("INFO CORE ", 0) == 0) out.push_back(lines[i].substr(10));
    }
    taken = lines.size();
    return out;
  }
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard lock(mu);
    return pauses;
  }

  // Starts an instance with the given outbounds from a full configuration.
  std::shared_ptr<FakeInstance> StartWith(std::vector<OutboundView> outbounds) {
    auto instance = std::make_shared<FakeInstance>();
    instance->outbounds = std::move(outbounds);
    engine->queued.push_back(instance);
    StartRequest r;
    r.config_content = R"({"outbounds":[]})";
    auto out = core->StartService(r);
    EXPECT_FALSE(out.error) << out.error->message;
    return instance;
  }

  base::testing::TempDir temp{"vex-core"};
  std::string dir = temp.path();
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakeBuilder> builder;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<service_manager::ServiceRegistry> services;
  std::unique_ptr<Core> core;
  std::function<void()> tableRetry;  // runs before each retry of a held table's open
  std::mutex mu;
  std::vector<std::string> lines;
  size_t taken = 0;
  std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace tarnwick::testing
