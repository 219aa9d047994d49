// URL tests: an HTTP GET of the test URL through one outbound, timed from the dial to the
// response's status line, within a time limit; and batches of such tests with at most ten in
// flight. "https" URLs need the registry's "tls" layer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/clock.h"
#include "engine/adapter/outbound.h"
#include "engine/protocol/registry.h"
#include "engine/urltest/history_store.h"

namespace engine::urltest {

// Where the time comes from (delays, the time limit, history times); tests give a manual clock.
using Clock = adapter::Clock;
using adapter::systemClock;

constexpr std::size_t kMaxProbesInFlight = 10;

class UrlTester {
 public:
  UrlTester(protocol::BuildContext& ctx, std::string defaultUrl,
            std::chrono::milliseconds timeLimit, const Clock& clock = systemClock());

  const std::string& defaultUrl() const { return defaultUrl_; }
  std::chrono::milliseconds timeLimit() const { return timeLimit_; }

  // The delay in milliseconds (at least 1); throws with the reason on failure or time-out.
  // An empty `url` means the default test URL; a zero `limit` the default time limit.
  adapter::Task<uint16_t> test(adapter::Outbound& outbound, const std::string& url = {},
                               std::chrono::milliseconds limit = {});

  // Tests each outbound (duplicates too), at most kMaxProbesInFlight at once, storing results
  // in `store` (failures remove the entry). Returns each tag's delay, 0 for a failure.
  // Call it from a coroutine running on a strand: the probes share its executor.
  adapter::Task<std::vector<std::pair<std::string, uint16_t>>> testAll(
      std::vector<std::shared_ptr<adapter::Outbound>> outbounds, HistoryStore* store,
      const std::string& url = {}, std::chrono::milliseconds limit = {});

 private:
  protocol::BuildContext& ctx_;
  std::string defaultUrl_;
  std::chrono::milliseconds timeLimit_;
  const Clock& clock_;
};

}  // namespace engine::urltest
