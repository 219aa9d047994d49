#include "app/features/proxy/data/proxy_repository.h"

#include <fstream>
#include <sstream>

#include "app/features/proxy/data/proxy_groups.h"
#include "app/singbox/outbound_inspection.h"
#include "base/text.h"

namespace app::features::proxy {

using nlohmann::json;
using singbox::SingboxOutboundGroup;

namespace {

// The last warm-up test of the process: when, and which group.
struct WarmupMemory {
  std::optional<tk::Clock::TimePoint> at;
  std::string tag;
};
WarmupMemory& warmupMemory() {
  static auto* memory = new WarmupMemory();
  return *memory;
}

ProxyFailurePtr unexpected(std::exception_ptr error) {
  return std::make_shared<ProxyUnexpectedFailure>(std::move(error));
}

}  // namespace

struct ProxyRepositoryImpl::WatchState {
  WatchState(bool a, tk::Emitter<ProxyGroupsEvent> e) : active(a), emitter(std::move(e)) {}
  bool active = false;
  tk::Emitter<ProxyGroupsEvent> emitter;
  tk::Subscription core;
  tk::Future<void> chain = tk::makeReadyFuture();
  bool ended = false;
};

ProxyRepositoryImpl::ProxyRepositoryImpl(std::shared_ptr<singbox::SingboxService> singbox,
                                         std::shared_ptr<profile::ProfileDataSource> profiles,
                                         profile::ProfilePathResolver paths, tk::Clock& clock)
    : singbox_(std::move(singbox)),
      profiles_(std::move(profiles)),
      paths_(std::move(paths)),
      clock_(clock) {}

tk::Future<std::optional<json>> ProxyRepositoryImpl::readActiveProfileConfig() {
  const auto keepAlive = shared_from_this();  // alive while suspended
  std::optional<profile::ProfileEntry> active;
  try {
    const auto first = profiles_->watchActiveProfile().first().timeout(kActiveProfileWait, clock_);
    active = co_await first;
  } catch (const tk::TimeoutError&) {
    active.reset();
  }
  const std::string id = active ? active->id : "";
  const std::filesystem::path file = id.empty() ? std::filesystem::path() : paths_.file(id);
  if (id.empty() || !std::filesystem::exists(file)) {
    cache_.reset();
    co_return std::nullopt;
  }
  const auto modified = std::filesystem::last_write_time(file);
  if (cache_ && cache_->profileId == id && cache_->modified == modified) co_return cache_->config;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  json config = json::parse(text.str());  // a decode error reaches the caller
  if (!config.is_object()) {
    cache_.reset();
    co_return std::nullopt;
  }
  cache_ = ConfigCache{id, modified, config};
  co_return config;
}

tk::Future<std::vector<ProxyGroupEntity>> ProxyRepositoryImpl::fallbackProxyGroupsFromProfile(
    bool filterHidden) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pending = readActiveProfileConfig();
  const std::optional<json> config = co_await pending;
  co_return proxy::fallbackProxyGroupsFromProfile(config ? &*config : nullptr, filterHidden,
                                                  loggy());
}

tk::Stream<ProxyGroupsEvent> ProxyRepositoryImpl::watch(bool active) {
  auto self = shared_from_this();
  return tk::Stream<ProxyGroupsEvent>::create(
      [self, active](tk::Emitter<ProxyGroupsEvent> emitter) -> std::function<void()> {
        auto state = std::make_shared<WatchState>(active, emitter);
        const std::string name = active ? "watchActiveProxies" : "watchProxies";
        auto fail = [self, state, active](std::exception_ptr error) {
          if (state->ended) return;
          state->ended = true;
          self->loggy().error(active ? "error watching active proxies" : "error watching proxies",
                              error);
          state->emitter.add(std::unexpected(unexpected(error)));
          state->emitter.close();
          tk::post([state] { state->core.cancel(); });
        };
        state->chain = self->fallbackProxyGroupsFromProfile(!active)
                           .then([self, state, name](const std::vector<ProxyGroupEntity>& groups) {
                             self->maybeWarmupDelayProbeForGroups(groups);
                             self->loggy().info(name + ": seeded " + std::to_string(groups.size()) +
                                                " fallback groups");
                             state->emitter.add(groups);
                           })
                           .catchError(fail);
        state->chain.then([self, state, fail] {
          if (state->ended) return;
          auto source =
              state->active ? self->singbox_->watchActiveGroups() : self->singbox_->watchGroups();
          state->core = source.listen(
              [self, state, fail](const std::vector<SingboxOutboundGroup>& core) {
                state->chain = state->chain
                                   .then([self, state, core] {
                                     if (state->ended) return tk::makeReadyFuture();
                                     return self->emitMerged(state, core);
                                   })
                                   .catchError(fail);
              },
              [fail](std::exception_ptr e) { fail(e); });
        });
        return [state] {
          state->ended = true;
          state->core.cancel();
        };
      });
}

tk::Future<void> ProxyRepositoryImpl::emitMerged(std::shared_ptr<WatchState> state,
                                                 std::vector<SingboxOutboundGroup> core) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const bool filterHidden = !state->active;
  loggy().info(std::string(state->active ? "watchActiveProxies" : "watchProxies") +
               ": native groups=" + std::to_string(core.size()) +
               ", delays=" + delaySummaryFromNative(core));
  const auto converted = toProxyGroups(core, filterHidden);
  const auto pending = fallbackProxyGroupsFromProfile(filterHidden);
  const std::vector<ProxyGroupEntity> profileGroups = co_await pending;
  if (state->ended) co_return;
  auto merged = mergeProxyGroups(profileGroups, converted);
  maybeWarmupDelayProbeForGroups(merged);
  state->emitter.add(std::move(merged));
}

// Coroutines take their state as parameters: a coroutine lambda's captures die with the lambda.
tk::Future<ProxyOutcome> runCore(singbox::CoreTask<tk::Unit> task) {
  try {
    const auto pending = task();
    const singbox::CoreResult<tk::Unit> result = co_await pending;
    if (!result) {
      co_return std::unexpected(
          unexpected(std::make_exception_ptr(std::runtime_error(result.error()))));
    }
    co_return tk::Unit{};
  } catch (...) {
    co_return std::unexpected(unexpected(std::current_exception()));
  }
}

ProxyTask ProxyRepositoryImpl::runCoreTask(singbox::CoreTask<tk::Unit> task) {
  return [task = std::move(task)] { return runCore(task); };
}

ProxyTask ProxyRepositoryImpl::selectProxy(std::string groupTag, std::string outboundTag) {
  return runCoreTask(singbox_->selectOutbound(groupTag, outboundTag));
}

ProxyTask ProxyRepositoryImpl::urlTest(std::string groupTag) {
  auto self = shared_from_this();
  return [self, groupTag] { return self->runUrlTest(std::string(base::trim(groupTag))); };
}

tk::Future<ProxyOutcome> ProxyRepositoryImpl::runUrlTest(std::string requested) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  std::string resolved;
  try {
    const auto pending = resolveUrlTestGroupTag(requested);
    resolved = co_await pending;
  } catch (...) {
    co_return std::unexpected(unexpected(std::current_exception()));
  }
  loggy().debug("testing group: requested=[" + requested + "], resolved=[" + resolved + "]");
  const auto run = runCore(singbox_->urlTest(resolved));
  co_return co_await run;
}

tk::Future<std::string> ProxyRepositoryImpl::resolveUrlTestGroupTag(std::string requested) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  if (requested.empty()) {
    const auto pending = preferredUrlTestGroupTag();
    co_return (co_await pending).value_or("");
  }
  const auto pendingGroups = fallbackProxyGroupsFromProfile(false);
  const std::vector<ProxyGroupEntity> groups = co_await pendingGroups;
  const auto same = std::find_if(groups.begin(), groups.end(), [&](const ProxyGroupEntity& g) {
    return base::trim(g.tag) == requested;
  });
  if (same != groups.end() && same->type == ProxyType::urltest) co_return requested;
  std::optional<std::string> preferred = preferredUrlTestGroupTagFromGroups(groups);
  if (!preferred) {
    const auto pending = preferredUrlTestGroupTag();
    preferred = co_await pending;
  }
  co_return preferred && !preferred->empty() ? *preferred : requested;
}

tk::Future<std::optional<std::string>> ProxyRepositoryImpl::preferredUrlTestGroupTag() {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pendingGroups = fallbackProxyGroupsFromProfile(false);
  const std::vector<ProxyGroupEntity> profileGroups = co_await pendingGroups;
  if (auto tag = preferredUrlTestGroupTagFromGroups(profileGroups)) co_return tag;
  std::vector<SingboxOutboundGroup> core;
  try {
    const auto first = singbox_->watchActiveGroups().first().timeout(kActiveProfileWait, clock_);
    core = co_await first;
  } catch (const tk::TimeoutError&) {
    core.clear();
  }
  co_return preferredUrlTestGroupTagFromGroups(
      mergeProxyGroups(profileGroups, toProxyGroups(core, false)));
}

void ProxyRepositoryImpl::maybeWarmupDelayProbeForGroups(
    const std::vector<ProxyGroupEntity>& groups) {
  if (groups.empty()) return;
  for (const auto& g : groups) {
    for (const auto& item : g.items) {
      if (item.urlTestDelay > 0) return;
    }
  }
  const auto tag = preferredUrlTestGroupTagFromGroups(groups);
  if (!tag || tag->empty()) return;
  startWarmup(*tag, "auto warmup url test started for [", "auto warmup url test failed for [");
}

tk::Future<void> ProxyRepositoryImpl::warmupDelayProbe() {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pending = preferredUrlTestGroupTag();
  const std::optional<std::string> tag = co_await pending;
  if (!tag || tag->empty()) co_return;
  const auto run =
      startWarmup(*tag, "warmup url test started for [", "warmup url test failed for [");
  co_await run;
}

tk::Future<void> ProxyRepositoryImpl::startWarmup(std::string tag, std::string started,
                                                  std::string failed) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  WarmupMemory& memory = warmupMemory();
  const tk::Clock::TimePoint now = clock_.now();
  if (memory.at && memory.tag == tag && now - *memory.at < kWarmupInterval) co_return;
  // Stored before the test starts, so checks close together start one test.
  memory.at = now;
  memory.tag = tag;
  try {
    const auto pending = singbox_->urlTest(tag)();
    const singbox::CoreResult<tk::Unit> result = co_await pending;
    if (result) {
      loggy().info(started + tag + "]");
    } else {
      loggy().debug(failed + tag + "]: " + result.error());
    }
  } catch (...) {
    loggy().debug(failed + tag + "]: " + core::logger::describeError(std::current_exception()));
  }
}

tk::Future<bool> ProxyRepositoryImpl::hasVisibleNodes() {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pending = fallbackProxyGroupsFromProfile(true);
  const std::vector<ProxyGroupEntity> groups = co_await pending;
  co_return std::any_of(groups.begin(), groups.end(),
                        [](const ProxyGroupEntity& g) { return !g.items.empty(); });
}

IpInfoTask ProxyRepository::getCurrentIpInfo(tk::CancelToken, std::optional<std::string>) {
  return [] {
    return tk::makeValueFuture(IpInfoOutcome(std::unexpected(std::make_shared<UnknownIp>())));
  };
}

IpInfoTask ProxyRepository::refreshCurrentIpInfo(tk::CancelToken token,
                                                 std::optional<std::string> tag) {
  return ProxyRepository::getCurrentIpInfo(std::move(token), std::move(tag));
}

void ProxyRepositoryImpl::attachIpInfo(IpInfoServices services) {
  std::weak_ptr<ProxyRepositoryImpl> weak = weak_from_this();
  auto gone = [] { return std::runtime_error("the proxy repository is gone"); };
  ipInfo_ = std::make_shared<IpInfoChain>(IpInfoChain::Dependencies{
      .client = services.client,
      .hostResolver = std::move(services.hostResolver),
      .cnPrefixes = services.cnPrefixes,
      .geoIp = services.geoIp,
      .sources = std::move(services.sources),
      .readConfig =
          [weak, gone] {
            auto self = weak.lock();
            if (!self) throw gone();
            return self->readActiveProfileConfig();
          },
      .profileGroups =
          [weak, gone] {
            auto self = weak.lock();
            if (!self) throw gone();
            return self->fallbackProxyGroupsFromProfile(false);
          },
      .activeGroups = [singbox = singbox_] { return singbox->watchActiveGroups(); },
      .interfaces = std::move(services.interfaces),
      .cache = services.cache,
      .clock = clock_,
      .logger = loggy()});
}

IpInfoTask ProxyRepositoryImpl::getCurrentIpInfo(tk::CancelToken token,
                                                 std::optional<std::string> tag) {
  if (!ipInfo_) return ProxyRepository::getCurrentIpInfo(token, tag);
  return [self = shared_from_this(), chain = ipInfo_, token, tag] {
    return chain->resolve(token, tag, true, false);
  };
}

IpInfoTask ProxyRepositoryImpl::refreshCurrentIpInfo(tk::CancelToken token,
                                                     std::optional<std::string> tag) {
  if (!ipInfo_) return ProxyRepository::refreshCurrentIpInfo(token, tag);
  return [self = shared_from_this(), chain = ipInfo_, token, tag] {
    return chain->resolve(token, tag, false, true);
  };
}

std::optional<IpInfo> ProxyRepositoryImpl::peekCachedIpInfo() {
  return ipInfo_ ? ipInfo_->peekCached() : std::nullopt;
}

}  // namespace app::features::proxy
