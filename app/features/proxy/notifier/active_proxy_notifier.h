// The server in use while the connection is up: the selected item of the primary group ("select",
// else the first group with members) of the core's active groups, with a latency test of that
// group spaced by a 2 s throttle. The failure is the state's value: `serviceNotRunning` while the
// connection is down, or the repository's failure that ended its groups; when the groups name no
// item, the last item shown stays. Lives for the process and is built again, with a warm-up
// test, whenever the connection comes up. Main loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/proxy/data/proxy_repository.h"
#include "app/utils/throttler.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/async_value.h"
#include "toolkit/state/notifier.h"

namespace app::features::proxy {

using ActiveProxyState = tk::state::AsyncValue<ProxyResult<ProxyItemEntity>>;

// The item in `state`; none while loading, on a failure or on an error.
const ProxyItemEntity* activeProxyOf(const ActiveProxyState& state);

// The first "select" group (tag trimmed), else the first group with items, else the first.
const ProxyGroupEntity* pickPrimaryGroup(const std::vector<ProxyGroupEntity>& groups);
// The item whose tag is the group's selected tag (trimmed), else the first item.
const ProxyItemEntity* pickSelectedProxy(const ProxyGroupEntity* group);

class ActiveProxyNotifier final : public tk::state::Notifier<ActiveProxyState>,
                                  public core::logger::AppLogger {
 public:
  ~ActiveProxyNotifier() override { scope_.close(); }
  ActiveProxyState build() override;
  // Tests the primary group (or `tag` before one is known); calls within 2 s of the last
  // accepted one are dropped.
  void urlTest(const std::string& tag);

 private:
  std::optional<std::string> primaryGroupTag_;
  std::optional<ProxyItemEntity> lastItem_;
  std::optional<app::utils::Throttler> throttler_;
  std::shared_ptr<ProxyRepository> repository_;
  tk::TaskScope scope_;
};

inline const tk::state::NotifierProvider<ActiveProxyNotifier> activeProxyNotifierProvider{
    {.name = "activeProxyNotifierProvider"}};

}  // namespace app::features::proxy
