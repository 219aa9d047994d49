// The engine behind the process's core: the in-process proxy engine (engine::Box) behind the
// service's Engine seam. The engine reports failures by throwing; here they become errors.
#include <exception>

#include "base/nesting_limit.h"
#include "engine/box.h"
#include "engine/cache/cache_file.h"
#include "engine/transport/tls/system_trust_store.h"
#include "engine/urltest/history_store.h"
#include "tarnwick-core/viruz/global_core.h"

namespace tarnwick::viruz {
namespace {

template <class F>
Status attempt(F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return hcommon::fail(e.what());
  }
}

EngineLogLevel levelOf(engine::log::Level level) {
  switch (level) {
    case engine::log::Level::kTrace:
      return EngineLogLevel::TRACE;
    case engine::log::Level::kDebug:
      return EngineLogLevel::DEBUG;
    case engine::log::Level::kInfo:
      return EngineLogLevel::INFO;
    case engine::log::Level::kWarn:
      return EngineLogLevel::WARN;
    case engine::log::Level::kError:
      return EngineLogLevel::ERROR;
    case engine::log::Level::kFatal:
      return EngineLogLevel::FATAL;
    case engine::log::Level::kPanic:
      return EngineLogLevel::PANIC;
  }
  return EngineLogLevel::INFO;
}

// The engine's own history store, seen through the service's interface.
class EngineHistory : public UrlTestHistory {
 public:
  explicit EngineHistory(std::shared_ptr<engine::urltest::HistoryStore> store)
      : store_(std::move(store)) {}
  std::optional<UrlTestResult> Load(const std::string& tag) const override {
    auto h = store_->load(tag);
    if (!h) return std::nullopt;
    return UrlTestResult{h->time, h->delay};
  }
  void Store(const std::string& tag, UrlTestResult r) override {
    store_->store(tag, engine::urltest::History{r.time, r.delay_ms});
  }
  void Delete(const std::string& tag) override { store_->remove(tag); }
  void Close() override { store_->clear(); }

 private:
  std::shared_ptr<engine::urltest::HistoryStore> store_;
};

OutboundView viewOf(const engine::adapter::Outbound& o) {
  OutboundView v;
  v.tag = o.tag();
  v.type = o.type();
  if (auto* group = dynamic_cast<const engine::adapter::OutboundGroup*>(&o)) {
    if (dynamic_cast<const engine::adapter::SelectableGroup*>(&o) != nullptr) {
      v.group = GroupKind::SELECTOR;
    } else if (dynamic_cast<const engine::adapter::UrlTestGroup*>(&o) != nullptr) {
      v.group = GroupKind::URLTEST;
    } else {
      v.group = GroupKind::OTHER;
    }
    v.now = group->now();
    v.members = group->all();
  }
  return v;
}

class BoxInstance : public EngineInstance {
 public:
  explicit BoxInstance(std::shared_ptr<engine::Box> box)
      : box_(std::move(box)), history_(std::make_shared<EngineHistory>(box_->history())) {}

  Status Start() override {
    Status started = attempt([&] { box_->start(); });
    // The system's trust store is read from here on, on a thread of its own: the first TLS
    // connection through the instance finds it read or nearly so, and the start itself shares
    // neither the processors nor OpenSSL's locks with the read (its TLS contexts are made by
    // their first connections).
    if (started) engine::transport::preloadSystemTrustStore();
    return started;
  }
  Status Close() override {
    box_->close();
    return {};
  }
  std::vector<OutboundView> Outbounds() const override {
    std::vector<OutboundView> out;
    for (const auto& o : box_->outbounds()) out.push_back(viewOf(*o));
    return out;
  }
  std::optional<OutboundView> Outbound(const std::string& tag) const override {
    auto o = box_->outbound(tag);
    if (!o) return std::nullopt;
    return viewOf(*o);
  }
  bool Select(const std::string& group, const std::string& member) override {
    auto selector =
        std::dynamic_pointer_cast<engine::adapter::SelectableGroup>(box_->outbound(group));
    return selector && selector->select(member);
  }
  Status TestGroup(const std::string& group, bool force) override {
    return attempt([&] { box_->checkGroup(group, force); });
  }
  Result<uint16_t> UrlTest(const std::string& tag) override {
    try {
      return box_->urlTest(tag);
    } catch (const std::exception& e) {
      return hcommon::fail(e.what());
    }
  }
  std::shared_ptr<UrlTestHistory> History() const override { return history_; }
  // The instance's own counters, whatever the configuration enables (with or without an API).
  std::optional<TrafficTotals> Traffic() const override {
    return TrafficTotals{static_cast<int64_t>(box_->uploadTotal()),
                         static_cast<int64_t>(box_->downloadTotal()),
                         static_cast<int32_t>(box_->connectionCount())};
  }
  std::optional<bool> Expanded(const std::string& group) const override {
    auto cache = box_->cacheFile();
    if (!cache) return std::nullopt;
    return cache->loadExpand(group);
  }

 private:
  std::shared_ptr<engine::Box> box_;
  std::shared_ptr<EngineHistory> history_;
};

class ProcessEngine : public Engine {
 public:
  void GlobalSetup(const std::string& base, const std::string& working,
                   const std::string& temp) override {
    engine::setup(engine::GlobalSetup{base, working, temp});
  }
  Result<std::shared_ptr<EngineInstance>> Create(
      const EngineContext& context, const engine::option::Options& configuration) override {
    try {
      engine::BoxOptions options;
      if (!context.test_url.empty()) options.defaultTestUrl = context.test_url;
      options.leftOutBefore = context.left_out;
      options.notesBefore = context.notes;
      EngineLogWriter log = context.log;
      options.platformWriter = [log](engine::log::Level level, const std::string& message) {
        if (log) log(levelOf(level), message);
      };
      return std::static_pointer_cast<EngineInstance>(
          std::make_shared<BoxInstance>(engine::Box::create(configuration, std::move(options))));
    } catch (const std::exception& e) {
      return hcommon::fail(e.what());
    }
  }
  void SetMemoryLimit(bool enabled) override { engine::setMemoryLimit(enabled); }
  // The engine runs no command service, so there is nothing the switch could reach.
  Status SetSystemProxy(bool) override {
    return hcommon::fail("command client: no command service is listening");
  }
};

}  // namespace

std::shared_ptr<Engine> MakeProcessEngine() { return std::make_shared<ProcessEngine>(); }

}  // namespace tarnwick::viruz
