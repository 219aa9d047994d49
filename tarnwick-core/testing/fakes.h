// Test doubles for the core's seams: a virtual clock, an engine whose instances are scripted by
// the test, and a configuration builder with plain rules. Header-only; used by the core's tests.
#pragma once

#include "engine/option/codec.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick-core/viruz/clock.h"
#include "tarnwick-core/viruz/config_builder.h"
#include "tarnwick-core/viruz/engine.h"
#include "tarnwick-core/viruz/stop_signal.h"

namespace tarnwick::testing {

using namespace tarnwick::viruz;
using hcommon::fail;

// Time moves only by Advance(). Sleepers wake when their deadline has passed.
class FakeClock : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  WallTime wallNow() const override {
    std::lock_guard lock(mu_);
    return wallBase_ + (now_ - std::chrono::steady_clock::time_point{});
  }
  bool SleepFor(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    auto deadline = now_ + d;
    ++sleepers_;
    ++sleepCalls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return cancelled_ || now_ >= deadline; });
    --sleepers_;
    return !cancelled_;
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Blocks until `n` threads sleep on this clock (they have finished the work before the sleep).
  void WaitForSleepers(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
  }
  // Blocks until SleepFor has been called `n` times in all.
  void WaitForSleepCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepCalls_ >= n; });
  }
  void SetWall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wallBase_ = t - (now_ - std::chrono::steady_clock::time_point{});
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wallBase_{std::chrono::seconds(1700000000)};
  int sleepers_ = 0;
  int sleepCalls_ = 0;
  bool cancelled_ = false;
};

// A scripted engine instance. Tests edit its public fields before handing it out.
class FakeInstance : public EngineInstance {
 public:
  std::vector<OutboundView> outbounds;
  std::optional<TrafficTotals> traffic;
  std::map<std::string, bool> expanded;
  std::optional<std::string> startError, closeError, testGroupError;
  bool closeThrows = false;
  std::map<std::string, uint16_t> delays;  // URL-test results; tags not listed fail
  std::shared_ptr<UrlTestHistory> history = std::make_shared<MemoryUrlTestHistory>();
  std::atomic<int> started{0}, closed{0};
  std::vector<std::pair<std::string, bool>> groupTests;  // (tag, forced)
  std::vector<std::string> probed;
  // Probes wait here until `probeGate` lets them through, so tests can see how many overlap.
  std::function<void()> probeGate;

  std::function<void()> startGate;  // runs inside Start, so a test can hold a start midway

  Status Start() override {
    if (startGate) startGate();
    ++started;
    if (startError) return fail(*startError);
    return {};
  }
  Status Close() override {
    ++closed;
    if (closeThrows) throw std::runtime_error("close exploded");
    if (closeError) return fail(*closeError);
    return {};
  }
  std::vector<OutboundView> Outbounds() const override {
    std::lock_guard lock(mu_);
    return outbounds;
  }
  std::optional<OutboundView> Outbound(const std::string& tag) const override {
    std::lock_guard lock(mu_);
    for (const auto& o : outbounds) {
      if (o.tag == tag) return o;
    }
    return std::nullopt;
  }
  bool Select(const std::string& group, const std::string& member) override {
    std::lock_guard lock(mu_);
    for (auto& o : outbounds) {
      if (o.tag != group) continue;
      if (std::find(o.members.begin(), o.members.end(), member) == o.members.end()) return false;
      o.now = member;
      return true;
    }
    return false;
  }
  Status TestGroup(const std::string& group, bool force) override {
    {
      std::lock_guard lock(mu_);
      groupTests.emplace_back(group, force);
    }
    if (testGroupError) return fail(*testGroupError);
    return {};
  }
  Result<uint16_t> UrlTest(const std::string& tag) override {
    if (probeGate) probeGate();
    std::lock_guard lock(mu_);
    probed.push_back(tag);
    auto it = delays.find(tag);
    if (it == delays.end()) return fail("probe failed: " + tag);
    return it->second;
  }
  std::shared_ptr<UrlTestHistory> History() const override { return history; }
  std::optional<TrafficTotals> Traffic() const override {
    std::lock_guard lock(mu_);
    return traffic;
  }
  std::optional<bool> Expanded(const std::string& group) const override {
    auto it = expanded.find(group);
    if (it == expanded.end()) return std::nullopt;
    return it->second;
  }
  void SetTraffic(int64_t up, int64_t down, int32_t connections) {
    std::lock_guard lock(mu_);
    traffic = TrafficTotals{up, down, connections};
  }
  std::vector<std::pair<std::string, bool>> GroupTests() const {
    std::lock_guard lock(mu_);
    return groupTests;
  }
  std::vector<std::string> Probed() const {
    std::lock_guard lock(mu_);
    return probed;
  }

 private:
  mutable std::mutex mu_;
};

// Stops a run when the test says so, and tells the test when the run waits for it.
class ManualStop : public StopSignal {
 public:
  void Wait() override {
    waiting_.set_value();
    stop_.get_future().wait();
  }
  void WaitUntilWaiting() { waiting_.get_future().wait(); }
  void Trigger() { stop_.set_value(); }

 private:
  std::promise<void> waiting_;
  std::promise<void> stop_;
};

// Hands out the instance the test prepared (a fresh empty one when none is queued).
class FakeEngine : public Engine {
 public:
  std::optional<std::string> createError;
  std::optional<std::string> systemProxyError;
  std::vector<std::string> configurations;
  std::vector<bool> memoryLimits;
  std::vector<std::shared_ptr<FakeInstance>> queued;
  std::vector<std::shared_ptr<FakeInstance>> made;

  Result<std::shared_ptr<EngineInstance>> Create(
      const EngineContext&, const engine::option::Options& configuration) override {
    std::lock_guard lock(mu_);
    configurations.push_back(engine::option::encodeOptionsText(configuration, -1));
    if (createError) return fail(*createError);
    std::shared_ptr<FakeInstance> instance;
    if (!queued.empty()) {
      instance = queued.front();
      queued.erase(queued.begin());
    } else {
      instance = std::make_shared<FakeInstance>();
    }
    made.push_back(instance);
    return std::static_pointer_cast<EngineInstance>(instance);
  }
  void SetMemoryLimit(bool enabled) override {
    std::lock_guard lock(mu_);
    memoryLimits.push_back(enabled);
  }
  Status SetSystemProxy(bool) override {
    if (systemProxyError) return fail(*systemProxyError);
    return {};
  }

 private:
  std::mutex mu_;
};

// Options with the one switch the service reads.
class FakeOptions : public CoreOptionsValue {
 public:
  explicit FakeOptions(bool asIs) : asIs(asIs) {}
  std::shared_ptr<CoreOptionsValue> Clone() const override {
    auto copy = std::make_shared<FakeOptions>(asIs);
    copy->keys = keys;
    return copy;
  }
  bool ExecuteConfigAsIs() const override { return asIs; }
  bool asIs;
  nlohmann::json keys = nlohmann::json::object();
};

// Builder rules: a full configuration must be a JSON object without "invalid" that the engine's
// model reads; the legacy path wraps the content; ParseConfigContent prefixes it; a configuration
// with an outbound tagged "unencodable" does not encode. `fault` makes every builder call throw.
class FakeBuilder : public ConfigBuilder {
 public:
  bool defaultAsIs = true;
  bool fault = false;
  std::atomic<int> legacyBuilds{0}, fullBuilds{0};

  std::shared_ptr<CoreOptionsValue> DefaultCoreOptions() override {
    if (fault) throw std::runtime_error("builder exploded");
    return std::make_shared<FakeOptions>(defaultAsIs);
  }
  Status ReadDocument(CoreOptionsValue& options, const std::string& document) override {
    auto& o = dynamic_cast<FakeOptions&>(options);
    nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("invalid character in options");
    for (auto& [k, v] : doc.items()) o.keys[k] = v;
    if (doc.contains("execute-config-as-is")) o.asIs = doc["execute-config-as-is"].get<bool>();
    return {};
  }
  Result<EngineOptions> ParseOfficialRuntimeOptions(const std::string& content,
                                                    const CoreOptionsValue*) override {
    if (fault) throw std::runtime_error("builder exploded");
    ++fullBuilds;
    auto c = nlohmann::ordered_json::parse(content, nullptr, false);
    if (c.is_discarded() || !c.is_object()) return fail("unexpected end of JSON input");
    if (c.contains("invalid")) return fail("unknown field \"invalid\"");
    auto options = engine::option::decodeOptionsJson(c);
    if (!options) return fail(options.error().message);
    return std::move(*options);
  }
  // A configuration built in the test's process passes as it is.
  Status PrepareBuiltConfig(EngineOptions&, const CoreOptionsValue*) override {
    if (fault) throw std::runtime_error("builder exploded");
    ++fullBuilds;
    return {};
  }
  Result<EngineOptions> ConvertLegacyContentToRuntimeOptions(const std::string& content,
                                                             const CoreOptionsValue&) override {
    if (fault) throw std::runtime_error("builder exploded");
    ++legacyBuilds;
    if (content == "broken") return fail("cannot convert profile");
    // A configuration carrying the content in its one outbound's tag.
    EngineOptions options;
    options.outbounds.push_back(engine::option::Outbound{"direct", "legacy:" + content,
                                                         engine::option::DirectOutboundOptions{}});
    return options;
  }
  Result<std::string> ParseConfigContent(const std::string& content, const CoreOptionsValue*,
                                         std::vector<config::LeftOutServer>&) override {
    if (fault) throw std::runtime_error("builder exploded");
    if (content == "broken") return fail("cannot convert profile");
    return "converted:" + content;
  }
  Result<std::string> ToJson(const EngineOptions& configuration) override {
    if (engine::option::findOutbound(configuration, "unencodable") != nullptr)
      return fail("json: unsupported value");
    return engine::option::encodeOptionsText(configuration, 2) + "\n";
  }
  // Saved configurations are kept here, by path, instead of on disk.
  Status SaveCurrentConfig(const std::string& path, const std::string& text) override {
    std::lock_guard lock(mu_);
    saved[path] = text;
    return {};
  }
  std::map<std::string, std::string> Saved() {
    std::lock_guard lock(mu_);
    return saved;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> saved;
};

// A selector or URL-test group, or a plain outbound, for scripted instances.
inline OutboundView Plain(std::string tag, std::string type = "socks") {
  return OutboundView{std::move(tag), std::move(type), GroupKind::NONE, "", {}};
}
inline OutboundView Selector(std::string tag, std::string now, std::vector<std::string> members) {
  return OutboundView{std::move(tag), "selector", GroupKind::SELECTOR, std::move(now),
                      std::move(members)};
}
inline OutboundView UrlTestGroup(std::string tag, std::string now,
                                 std::vector<std::string> members) {
  return OutboundView{std::move(tag), "urltest", GroupKind::URLTEST, std::move(now),
                      std::move(members)};
}

}  // namespace tarnwick::testing
