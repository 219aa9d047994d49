/*
 * Decides on each build whether to look up the public address, show a cached one, or show the
 * check prompt. The flags `forcedRefresh_` and `idle_` outlive a build and carry the reason for
 * it: the connection listener, `refresh` and the idle timer set them, and the build that follows
 * reads them. What belongs to a single look-up (cancel token, timer, liveness) sits in a `Build`
 * record shared with the callbacks, so an answer to an older build is dropped.
 */
#include "app/features/proxy/notifier/ip_info_notifier.h"

#include "app/core/preferences/preference_provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/features/proxy/notifier/active_proxy_notifier.h"
#include "app/singbox/outbound_inspection.h"
#include "base/text.h"

namespace app::features::proxy {

namespace {

IpInfoState failedWith(std::shared_ptr<const ProxyFailure> failure) {
  return IpInfoState::data(IpInfoOutcome(std::unexpected(std::move(failure))));
}

IpInfoState unknownIp() { return failedWith(std::make_shared<UnknownIp>()); }

// A null pointer, a loading state and an error all count as not connected, so the listener's first
// call without a previous value can still be a rising edge.
bool connected(const tk::state::AsyncValue<bool>* running) {
  return running && running->valueOrNull() && *running->valueOrNull();
}

}  // namespace

// Only the active item's tag matters here: its delay changes with every test.
const tk::state::Provider<std::optional<std::string>> activeProxyTagProvider{
    [](tk::state::Ref& ref) -> std::optional<std::string> {
      // A delay update runs this again but yields the same tag, which gives the watching IP
      // notifier no reason to rebuild.
      const ProxyItemEntity* item = activeProxyOf(ref.watch(activeProxyNotifierProvider));
      if (!item) return std::nullopt;
      return std::string(base::trim(item->tag));
    },
    {.name = "activeProxyTagProvider"}};

const tk::state::Provider<bool> autoCheckIpProvider{
    [](tk::state::Ref& ref) {
      return core::preferences::PreferencesEntry<bool>(
                 *ref.read(core::preferences::sharedPreferencesProvider), "auto_check_ip", true)
          .read();
    },
    {.name = "autoCheckIpProvider"}};

// Callbacks hold this by shared pointer, so a late one still reads its own build's `alive` and not
// that of the build which replaced it.
struct IpInfoNotifier::Build {
  bool alive = true;
  tk::CancelToken token;
  tk::Timer idleTimer;
};

IpInfoState IpInfoNotifier::build() {
  auto build = std::make_shared<Build>();
  // The hook may run after the notifier is gone, so the log line checks the lifetime first; the
  // rest touches only the shared record.
  ref().onDispose([this, build, alive = scope_.lifetime()] {
    if (!alive.expired()) loggy().debug("disposing");
    build->alive = false;
    build->token.cancel();
    build->idleTimer.cancel();
  });
  // Watching alone would give the current value; listening also gives the previous one, which is
  // needed to tell coming up from going down.
  ref().listen(connection::serviceRunningProvider,
               [this, build](const tk::state::AsyncValue<bool>* prev,
                             const tk::state::AsyncValue<bool>& next) {
                 idle_ = false;
                 const bool was = connected(prev);
                 const bool is = connected(&next);
                 if (!was && is) forcedRefresh_ = true;
                 // The look-up is cancelled right here, and the owed forced one is dropped, so the
                 // rebuild while down ends at the prompt.
                 if (was && !is) {
                   forcedRefresh_ = false;
                   build->token.cancel();
                   build->idleTimer.cancel();
                   idle_ = true;
                 }
               });
  const bool up = connected(&ref().watch(connection::serviceRunningProvider));
  const std::optional<std::string> activeTag = ref().watch(activeProxyTagProvider);
  // A forced look-up passes this test even while the connection is down, as after `refresh`.
  if (!up && !forcedRefresh_) return unknownIp();
  const bool autoCheck = ref().watch(autoCheckIpProvider);
  if (!forcedRefresh_ && !up) {
    return failedWith(std::make_shared<ProxyServiceNotRunning>());
  }
  // `refresh` does not clear `idle_`; it gets past this line through `forcedRefresh_`.
  if (!forcedRefresh_ && (idle_ || !autoCheck)) return unknownIp();
  // A forced look-up stays owed until one finishes: a rebuild that cancels it (the active item
  // arriving right after the connection) must not turn it into an unforced one.
  const bool forced = forcedRefresh_;
  std::shared_ptr<ProxyRepository> repository = ref().watch(proxyRepositoryProvider);

  if (forced) {
    // The cached value settles the forced request at once. If the background refresh fails, the
    // cached value stays, and its 10 s run from now, not from the refreshed answer.
    if (auto cached = repository->peekCachedIpInfo()) {
      repository->refreshCurrentIpInfo(build->token, activeTag)().then(
          [this, build](const IpInfoOutcome& outcome) {
            if (!build->alive || build->token.isCancelled() || !outcome) return;
            setState(IpInfoState::data(outcome));
          });
      forcedRefresh_ = false;
      startIdleTimer(build);
      return IpInfoState::data(*cached);
    }
  }
  auto task = forced ? repository->refreshCurrentIpInfo(build->token, activeTag)
                     : repository->getCurrentIpInfo(build->token, activeTag);
  task().then([this, build](const IpInfoOutcome& outcome) {
    // Returning before the flag is cleared is what keeps a cancelled forced look-up owed to the
    // next build.
    if (!build->alive || build->token.isCancelled()) return;
    forcedRefresh_ = false;
    if (!outcome) {
      const auto kind = outcome.error()->kind();
      // These two kinds are ordinary answers and not worth a warning.
      if (kind != ProxyFailure::Kind::unknownIp && kind != ProxyFailure::Kind::serviceNotRunning) {
        loggy().warning("error getting proxy ip info: " + outcome.error()->toString());
      }
      setState(unknownIp());
      return;
    }
    startIdleTimer(build);
    setState(IpInfoState::data(outcome));
  });
  return IpInfoState::loading();
}

void IpInfoNotifier::startIdleTimer(const std::shared_ptr<Build>& build) {
  build->idleTimer.start(ref().container().clock(), kIdleAfter, [this, build] {
    if (!build->alive) return;
    loggy().debug("entering idle mode");
    // Set before the invalidation: with automatic checks on, the rebuild would otherwise start
    // another look-up instead of showing the prompt.
    idle_ = true;
    ref().invalidateSelf();
  });
}

void IpInfoNotifier::refresh() {
  if (state().isLoading()) return;
  loggy().debug("refreshing");
  // The loading state makes a second call return early until this request has been answered.
  setState(IpInfoState::loading());
  forcedRefresh_ = true;
  ref().invalidateSelf();
}

}  // namespace app::features::proxy
