// What the core needs of the in-process proxy engine. `Engine` makes instances from a complete
// engine configuration (JSON text) and offers the process-wide switches; `EngineInstance` is one
// configured engine. The core holds instances by shared_ptr: a reader that holds one may keep
// using it after a stop has closed it (calls then fail, they never crash).
#pragma once

#include "engine/option/options.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick-core/hcommon/error.h"
#include "tarnwick-core/viruz/log.h"
#include "tarnwick-core/viruz/url_test_history.h"

namespace tarnwick::viruz {

using hcommon::Result;
using hcommon::Status;

enum class GroupKind { NONE, SELECTOR, URLTEST, OTHER };

// One outbound as the instance lists it.
struct OutboundView {
  std::string tag;
  std::string type;  // the engine's type name: "direct", "socks", "selector", "urltest", ...
  GroupKind group = GroupKind::NONE;
  std::string now;                   // groups: the current member
  std::vector<std::string> members;  // groups: member tags in the group's order
  bool IsGroup() const { return group != GroupKind::NONE; }
};

// The instance's traffic counters: bytes up and down since it started, connections it tracks.
struct TrafficTotals {
  int64_t uplink_total = 0;
  int64_t downlink_total = 0;
  int32_t connections = 0;
};

class EngineInstance {
 public:
  virtual ~EngineInstance() = default;
  virtual Status Start() = 0;
  virtual Status Close() = 0;
  // Every outbound in configuration order.
  virtual std::vector<OutboundView> Outbounds() const = 0;
  virtual std::optional<OutboundView> Outbound(const std::string& tag) const = 0;
  // Makes `member` the current member of selector `group`; false when it is not a member.
  virtual bool Select(const std::string& group, const std::string& member) = 0;
  // Runs URL-test group `group`'s own test of its members; `force` tests every member.
  virtual Status TestGroup(const std::string& group, bool force) = 0;
  // One URL test through outbound `tag` to the engine's default test address: delay in ms.
  virtual Result<uint16_t> UrlTest(const std::string& tag) = 0;
  // None when the engine keeps no counters.
  virtual std::optional<TrafficTotals> Traffic() const = 0;
  // The instance's URL-test history, made empty with the instance.
  virtual std::shared_ptr<UrlTestHistory> History() const = 0;
  // The expanded flag the cache file remembers for a group; none without a cache file or entry.
  virtual std::optional<bool> Expanded(const std::string& group) const = 0;
};

// Receives the engine's log lines (the platform log writer).
using EngineLogWriter = std::function<void(EngineLogLevel, const std::string&)>;

struct EngineContext {
  std::string working_dir;
  std::string temp_dir;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // The URL single-outbound tests fetch; empty for the engine's default.
  std::string test_url;
  EngineLogWriter log;
  // Servers of the configuration's source left out before it was made (tag, reason), which the
  // instance logs with those it leaves out itself.
  std::vector<std::pair<std::string, std::string>> left_out;
  // What the core changed in the configuration and logged (the profile's API moved to loopback),
  // which the instance writes into its own log too.
  std::vector<std::string> notes;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The engine's process-wide setup: its base, working and temporary directories.
  virtual void GlobalSetup(const std::string& base, const std::string& working,
                           const std::string& temp) {
    (void)base, (void)working, (void)temp;
  }
  // `configuration` is decoded and checked by the engine's configuration model already.
  virtual Result<std::shared_ptr<EngineInstance>> Create(
      const EngineContext& context, const engine::option::Options& configuration) = 0;
  // The engine's low-memory mode.
  virtual void SetMemoryLimit(bool enabled) = 0;
  // Asks the command service of a running instance to switch the desktop's system proxy.
  virtual Status SetSystemProxy(bool enabled) = 0;
};

}  // namespace tarnwick::viruz
