// The state of the proxies page: the repository's groups, sorted by the chosen mode, while the
// connection is up. The failure is the state's value: `serviceNotRunning` while the connection is
// down, or the repository's failure that ended its groups. Lists reach the state at most once per
// 100 ms (the latest of each window) and only when they differ; a sort change re-sorts the last
// list at once, and a successful selection is patched into it before the core reports it.
// Once a group's delay test has run, a member that still reports no delay failed its test: it
// shows `kFailedTestDelay`, the time-out mark, until a test gives it a delay. Kept 15 s after the
// page goes away. Main loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/proxy/data/proxy_repository.h"
#include "toolkit/async/future.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/async_value.h"
#include "toolkit/state/notifier.h"

namespace app::features::proxy {

using ProxyGroupsState = tk::state::AsyncValue<ProxyGroupsEvent>;

// The groups in `state`; none while loading, on a failure or on an error.
const std::vector<ProxyGroupEntity>* proxyGroupsOf(const ProxyGroupsState& state);

class ProxiesOverviewNotifier final : public tk::state::Notifier<ProxyGroupsState>,
                                      public core::logger::AppLogger {
 public:
  static constexpr tk::Duration kThrottle = std::chrono::milliseconds(100);
  static constexpr tk::Duration kKeepAlive = std::chrono::seconds(15);
  // Above the largest delay a test can report: the tiles draw it as a time-out.
  static constexpr std::int64_t kFailedTestDelay = 65535;
  // How long a finished test waits for the list carrying its results before its members
  // without a delay are marked failed anyway (the core may have nothing new to list).
  static constexpr tk::Duration kResultWait = std::chrono::seconds(3);

  ~ProxiesOverviewNotifier() override { scope_.close(); }
  ProxyGroupsState build() override;
  // Answers the repository's failure when the selection fails; without groups shown there is
  // nothing to select, and nothing is asked.
  tk::Future<ProxyOutcome> changeProxy(std::string groupTag, std::string outboundTag);
  // Never fails; a failed test is logged.
  tk::Future<void> urlTest(std::string groupTag);

 private:
  struct Build;
  void receive(const std::shared_ptr<Build>& build, const ProxyGroupsEvent& event);
  // `groups` with the failed tests of the tested groups marked.
  std::vector<ProxyGroupEntity> marked(std::vector<ProxyGroupEntity> groups) const;
  // The last list with the failed tests marked, sorted by the current mode.
  std::vector<ProxyGroupEntity> shownList();
  // The finished tests count from now on: their members without a delay show the mark.
  void takeAwaitedResults();
  std::shared_ptr<ProxyRepository> repository_;
  std::set<std::string> testedGroups_;
  // Groups whose test finished before the list with its results came.
  std::set<std::string> awaitingResults_;
  tk::Timer resultWait_;
  std::optional<std::vector<ProxyGroupEntity>> lastList_;
  tk::TaskScope scope_;
};

inline const tk::state::NotifierProvider<ProxiesOverviewNotifier> proxiesOverviewNotifierProvider{
    {.name = "proxiesOverviewNotifierProvider",
     .autoDispose = true,
     .disposeDelay = ProxiesOverviewNotifier::kKeepAlive}};

}  // namespace app::features::proxy
