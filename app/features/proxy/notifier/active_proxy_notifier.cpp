/*
 * Turns the core's stream of active groups into one current item. `build` runs again when the
 * connection's running state changes, and each run cancels the previous subscription and listens
 * anew. An event passes through `pickPrimaryGroup` and `pickSelectedProxy`, and the resulting item
 * becomes the state unless an equal one is already shown. The listener also records the group's
 * tag, which `urlTest` later uses as the target of its throttled latency test.
 */
#include "app/features/proxy/notifier/active_proxy_notifier.h"

#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/singbox/outbound_inspection.h"
#include "base/text.h"

namespace app::features::proxy {

namespace {

ActiveProxyState activeFailedWith(ProxyFailurePtr failure) {
  return ActiveProxyState::data(std::unexpected(std::move(failure)));
}

}  // namespace

// Two layers must both hold a value: the async state and the result inside it. The pointer refers
// into `state`, so it must not outlive that state.
const ProxyItemEntity* activeProxyOf(const ActiveProxyState& state) {
  const auto* result = state.valueOrNull();
  return result != nullptr && result->has_value() ? &**result : nullptr;
}

// The last fallback may return a group without items, for which `pickSelectedProxy` then answers
// null. The pointer refers into `groups`.
const ProxyGroupEntity* pickPrimaryGroup(const std::vector<ProxyGroupEntity>& groups) {
  if (groups.empty()) return nullptr;
  for (const auto& g : groups) {
    if (base::trim(g.tag) == "select") return &g;
  }
  for (const auto& g : groups) {
    if (!g.items.empty()) return &g;
  }
  return &groups.front();
}

const ProxyItemEntity* pickSelectedProxy(const ProxyGroupEntity* group) {
  if (!group || group->items.empty()) return nullptr;
  const std::string selected(base::trim(group->selected));
  for (const auto& item : group->items) {
    if (item.tag == selected) return &item;
  }
  return &group->items.front();
}

ActiveProxyState ActiveProxyNotifier::build() {
  // Created once and kept through rebuilds, so a reconnection does not open a new throttle window.
  if (!throttler_) throttler_.emplace(ref().container().clock());
  const auto& running = ref().watch(connection::serviceRunningProvider);
  if (running.isLoading()) return ActiveProxyState::loading();
  if (!running.valueOrNull() || !*running.valueOrNull()) {
    return activeFailedWith(std::make_shared<ProxyServiceNotRunning>());
  }
  repository_ = ref().watch(proxyRepositoryProvider);
  // The warm-up's answer changes no state; a failure is only logged, and only while the notifier
  // still exists, since `loggy()` belongs to it.
  repository_->warmupDelayProbe().then(
      [this, alive = scope_.lifetime()](const ProxyOutcome& warmed) {
        if (!warmed && !alive.expired()) {
          loggy().debug("failed to warm up proxy delay probe", warmed.error());
        }
      });
  // An item of the previous connection must not stand in when the new one's groups name none.
  lastItem_.reset();
  auto subscription = std::make_shared<tk::Subscription>();
  ref().onDispose([subscription] { subscription->cancel(); });
  *subscription = repository_->watchActiveProxies().listen([this](const ProxyGroupsEvent& event) {
    if (!event) {
      setState(activeFailedWith(event.error()));
      return;
    }
    const ProxyGroupEntity* primary = pickPrimaryGroup(*event);
    const ProxyItemEntity* item = pickSelectedProxy(primary);
    ActiveProxyState next = ActiveProxyState::loading();
    // An item implies a primary group, because `pickSelectedProxy` answers null for a null group;
    // `primary` can be dereferenced here.
    if (item) {
      primaryGroupTag_ = primary->tag;
      lastItem_ = *item;
      next = ActiveProxyState::data(*item);
    } else if (lastItem_) {
      next = ActiveProxyState::data(*lastItem_);
    } else {
      next = activeFailedWith(std::make_shared<ProxyServiceNotRunning>());
    }
    const ProxyItemEntity* current = activeProxyOf(state());
    const ProxyItemEntity* shown = activeProxyOf(next);
    // `shown` points into `next`, so the comparison has to be done before `next` is moved. A
    // failure has no item and therefore is always set.
    const bool sameValue = current && shown && *current == *shown;
    if (!sameValue) setState(std::move(next));
  });
  return ActiveProxyState::loading();
}

void ActiveProxyNotifier::urlTest(const std::string& tag) {
  // The recorded tag is passed on untrimmed, as the core gave it: " select " is tested as " select
  // ". Trimming serves only to detect a blank tag.
  const std::string group =
      primaryGroupTag_ && !base::trim(*primaryGroupTag_).empty() ? *primaryGroupTag_ : tag;
  const std::string testUrl =
      ref().read(config_option::ConfigOptions::connectionTestUrl);  // only for the log line
  loggy().info("starting url test | group: [" + group + "] | test-url: [" + testUrl + "]");
  if (!throttler_) throttler_.emplace(ref().container().clock());
  throttler_->call([this, group] {
    if (!activeProxyOf(state()) || !repository_) return;
    repository_->urlTest(group)().then(
        [this, alive = scope_.lifetime()](const ProxyOutcome& outcome) {
          if (!alive.expired() && !outcome)
            loggy().warning("error testing group: " + outcome.error()->toString());
        });
  });
}

}  // namespace app::features::proxy
