/*
 * Keeps the groups page's list current from three sources: the repository's stream, the sort mode,
 * and the user's selections and tests. Stream events pass through a throttle window into
 * `receive`, which stores the unmarked list in `lastList_`; `shownList` derives what is shown by
 * marking failed tests and then sorting. Selections and finished tests change `lastList_` or the
 * sets of tested groups and derive the list again. A tested group waits in `awaitingResults_`
 * until the next list or the `resultWait_` timer moves it to `testedGroups_`.
 */
#include "app/features/proxy/notifier/proxies_overview_notifier.h"

#include <algorithm>

#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/features/proxy/notifier/proxies_sort.h"

namespace app::features::proxy {

// The pointer refers into `state` and must be fetched again after the state changes.
const std::vector<ProxyGroupEntity>* proxyGroupsOf(const ProxyGroupsState& state) {
  const auto* result = state.valueOrNull();
  return result != nullptr && result->has_value() ? &**result : nullptr;
}

// One build's subscription and its trailing throttle: the first event opens a window, and the
// latest event of the window is passed on when it closes (or when the source ends).
struct ProxiesOverviewNotifier::Build {
  bool alive = true;
  tk::Subscription source;
  tk::Timer window;
  std::optional<ProxyGroupsEvent> pending;
};

// Works on a copy, so `lastList_` keeps the reported zeros. With "select" tested and members a =
// 0, b = 80 and a url-test group auto = 0, the result is a = 65535, b = 80, auto = 0.
std::vector<ProxyGroupEntity> ProxiesOverviewNotifier::marked(
    std::vector<ProxyGroupEntity> groups) const {
  for (auto& group : groups) {
    if (!testedGroups_.contains(group.tag)) continue;
    for (auto& item : group.items) {
      const auto kinds = singbox::proxyTypeGroupValues();
      const bool isGroup = std::find(kinds.begin(), kinds.end(), item.type) != kinds.end();
      if (item.urlTestDelay == 0 && !isGroup) item.urlTestDelay = kFailedTestDelay;
    }
  }
  return groups;
}

// Requires `lastList_` to be set. Marking comes before sorting, so by delay a failed member
// (65535) stands behind the measured ones but ahead of those never tested (0).
std::vector<ProxyGroupEntity> ProxiesOverviewNotifier::shownList() {
  return sortOutbounds(marked(*lastList_), ref().read(proxiesSortNotifierProvider));
}

ProxyGroupsState ProxiesOverviewNotifier::build() {
  // A new connection has no test results yet.
  testedGroups_.clear();
  awaitingResults_.clear();
  // Without this a timer from the previous connection could mark members of the new one.
  resultWait_.cancel();
  // Listening instead of watching re-sorts in place; a watch would rebuild, dropping the
  // subscription and the test results.
  ref().listen(proxiesSortNotifierProvider,
               [this](const ProxiesSort* prev, const ProxiesSort& next) {
                 if (prev && *prev != next && lastList_) {
                   setState(ProxyGroupsState::data(sortOutbounds(marked(*lastList_), next)));
                 }
               });
  const auto& running = ref().watch(connection::serviceRunningProvider);
  if (running.isLoading()) return ProxyGroupsState::loading();
  if (!running.valueOrNull() || !*running.valueOrNull()) {
    return ProxyGroupsState::data(std::unexpected(std::make_shared<ProxyServiceNotRunning>()));
  }
  repository_ = ref().watch(proxyRepositoryProvider);
  repository_->warmupDelayProbe();

  auto build = std::make_shared<Build>();
  ref().onDispose([build] {
    build->alive = false;
    build->source.cancel();
    build->window.cancel();
  });
  tk::Clock& clock = ref().container().clock();
  // `pending` is emptied before `receive` runs, so an event is handed on once.
  auto flush = [this, build] {
    if (!build->alive || !build->pending) return;
    ProxyGroupsEvent event = std::move(*build->pending);
    build->pending.reset();
    receive(build, event);
  };
  build->source = repository_->watchProxies().listen(
      [build, flush, &clock](const ProxyGroupsEvent& event) {
        // Only the first event of a window starts the timer; later ones replace `pending`. Events
        // at 0, 30 and 60 ms give one list, that of 60 ms, at 100 ms.
        const bool open = build->window.active();
        build->pending = event;
        if (!open) build->window.start(clock, kThrottle, flush);
      },
      [](std::exception_ptr) {},
      [build, flush] {
        // The last event may be the failure that ended the stream, so it is passed on without
        // waiting for the window.
        build->window.cancel();
        flush();
      });
  return ProxyGroupsState::loading();
}

void ProxiesOverviewNotifier::receive(const std::shared_ptr<Build>&,
                                      const ProxyGroupsEvent& event) {
  if (!event) {
    loggy().warning("error receiving proxies: " + event.error()->toString());
    setState(ProxyGroupsState::data(event));
    return;
  }
  // Stored before the comparison below, and the awaited groups are counted before `shownList`
  // runs, so this very list already shows the marks.
  lastList_ = *event;
  // The first list after a test carries its results.
  testedGroups_.insert(awaitingResults_.begin(), awaitingResults_.end());
  awaitingResults_.clear();
  resultWait_.cancel();
  auto sorted = shownList();
  const auto* current = proxyGroupsOf(state());
  if (current && *current == sorted) return;
  setState(ProxyGroupsState::data(std::move(sorted)));
}

// The tags are taken by value because the coroutine uses them after suspending, when a caller's
// strings may be gone.
tk::Future<ProxyOutcome> ProxiesOverviewNotifier::changeProxy(std::string groupTag,
                                                              std::string outboundTag) {
  loggy().debug("changing proxy, group: [" + groupTag + "] - outbound: [" + outboundTag + "]");
  if (!proxyGroupsOf(state()) || !repository_) co_return tk::Unit{};
  auto alive = scope_.lifetime();
  const auto pending = repository_->selectProxy(groupTag, outboundTag)();
  const ProxyOutcome outcome = co_await pending;
  // The notifier may have been destroyed during the wait; its members, the logger included, are
  // off limits then.
  if (alive.expired()) co_return outcome;
  if (!outcome) {
    loggy().warning("error selecting outbound: " + outcome.error()->toString());
    co_return outcome;
  }
  if (lastList_) {
    // Patching the stored list keeps the choice through a later re-sort. `sortOutbounds` also
    // carries it to members that name this group.
    for (auto& group : *lastList_) {
      if (group.tag == groupTag) group.selected = outboundTag;
    }
    setState(ProxyGroupsState::data(shownList()));
  }
  co_return outcome;
}

tk::Future<void> ProxiesOverviewNotifier::urlTest(std::string groupTag) {
  loggy().debug("testing group: [" + groupTag + "]");
  if (!proxyGroupsOf(state()) || !repository_) co_return;
  auto alive = scope_.lifetime();
  const auto pending = repository_->urlTest(groupTag)();
  const ProxyOutcome outcome = co_await pending;
  if (alive.expired()) co_return;
  // A failure does not return here: the group still goes on to await its results.
  if (!outcome) loggy().warning("error testing group: " + outcome.error()->toString());
  // The members the test left without a delay failed it, whatever the call answered. The
  // results reach the list a moment after the call: marking before then would show a working
  // server as failed until they come.
  awaitingResults_.insert(groupTag);
  // One timer serves all waiting groups. A list arriving within the 3 s cancels it in `receive`.
  resultWait_.start(ref().container().clock(), kResultWait, [this, alive] {
    if (!alive.expired()) takeAwaitedResults();
  });
}

void ProxiesOverviewNotifier::takeAwaitedResults() {
  testedGroups_.insert(awaitingResults_.begin(), awaitingResults_.end());
  awaitingResults_.clear();
  // Without groups on show the loading or failure state stays.
  if (lastList_ && proxyGroupsOf(state())) setState(ProxyGroupsState::data(shownList()));
}

}  // namespace app::features::proxy
