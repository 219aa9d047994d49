/*
 * Serves the proxy groups to the app by joining the active profile's configuration with the live
 * state of the core. Reads of the profile go through one cached load keyed by profile and file
 * time, and the groups computed from it are kept beside it. A watch first emits the profile's
 * groups, then merges core snapshots into them in order of arrival. Selecting and delay testing
 * are lazy tasks that report the core's errors as failure values. IP lookups go to a chain
 * attached later and fail as unknown until then.
 */
#include "app/features/proxy/data/proxy_repository.h"

#include <malloc.h>

#include <fstream>
#include <iterator>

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
// Shared by all repositories of the process and never destroyed, so a test that ends during
// shutdown still finds it. It holds one group only: after tests of A and then B, A may start again
// at once.
WarmupMemory& warmupMemory() {
  static auto* memory = new WarmupMemory();
  return *memory;
}

ProxyFailurePtr unexpected(std::exception_ptr error) {
  return std::make_shared<ProxyUnexpectedFailure>(std::move(error));
}

// The configuration object in `file`, null when the document is not an object; what reading or
// decoding raised is the failure. Decoded into the shared object its readers keep, so handing it
// from the reader's thread to theirs copies no part of it.
ProxyResult<std::shared_ptr<const json>> readConfigFile(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    // Text that does not parse throws and becomes the failure, an empty file included; valid JSON
    // such as [] is no error and gives null.
    auto config = std::make_shared<json>(json::parse(text));
    if (!config->is_object()) return nullptr;
    return std::shared_ptr<const json>(std::move(config));
  } catch (...) {
    return std::unexpected(unexpected(std::current_exception()));
  }
}

// The error a failure carries, raised again for a caller whose contract is to fail by exception.
[[noreturn]] void raise(const ProxyFailurePtr& failure) {
  const auto* unexpected = dynamic_cast<const core::model::UnexpectedFailure*>(failure.get());
  // The original exception goes on with its own type; a failure that carries none is wrapped
  // instead.
  if (unexpected != nullptr && unexpected->error()) std::rethrow_exception(unexpected->error());
  throw core::model::FailureError(failure);
}

}  // namespace

// What the callbacks of one watch share. `ended` is set by the listener's cancel or by the first
// failure, and is checked again after waits because work already queued still runs.
struct ProxyRepositoryImpl::WatchState {
  WatchState(bool a, tk::Emitter<ProxyGroupsEvent> e) : active(a), emitter(std::move(e)) {}
  bool active = false;
  tk::Emitter<ProxyGroupsEvent> emitter;
  tk::Subscription core;
  // The watch's queue: the seed first, then one link per core snapshot, each starting when the one
  // before it is done.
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

// Gives the cached entry of the active profile, or null when there is no active profile, no file
// for it, or a document that is not an object. Callers share one entry, and with it the groups
// stored there.
tk::Future<ProxyResult<std::shared_ptr<ProxyRepositoryImpl::ConfigCache>>>
ProxyRepositoryImpl::activeProfileConfig() {
  using Entry = std::shared_ptr<ConfigCache>;
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto first =
      tk::valueWithin(profiles_->watchActiveProfile().first(), kActiveProfileWait, clock_)
          .then([](const std::optional<std::optional<profile::ProfileEntry>>& r) {
            // Two levels of optional: the outer is empty on a timeout, the inner when no profile
            // is active. Both end up as the inner one.
            return ProxyResult<std::optional<profile::ProfileEntry>>(r.value_or(std::nullopt));
          })
          .catchError([](std::exception_ptr e) {
            return ProxyResult<std::optional<profile::ProfileEntry>>(
                std::unexpected(unexpected(e)));
          });
  // No active profile in time counts as none.
  const ProxyResult<std::optional<profile::ProfileEntry>> active = co_await first;
  if (!active) co_return std::unexpected(active.error());
  const std::string id = *active ? (*active)->id : "";
  const std::filesystem::path file = id.empty() ? std::filesystem::path() : paths_.file(id);
  std::error_code ec;
  const bool present = !id.empty() && std::filesystem::exists(file, ec);
  const auto modified =
      present ? std::filesystem::last_write_time(file, ec) : std::filesystem::file_time_type();
  // A file that is simply missing sets no error in exists(); an error here means it could not be
  // examined, or went away between the two calls.
  if (ec) {
    cache_.reset();
    co_return std::unexpected(unexpected(std::make_exception_ptr(
        std::filesystem::filesystem_error("cannot read the active profile", file, ec))));
  }
  if (!present) {
    cache_.reset();
    co_return Entry();
  }
  if (cache_ && cache_->profileId == id && cache_->modified == modified) co_return cache_;
  // Read and decoded on the reader's thread: a profile of many servers takes a while.
  if (!reading_ || reading_->profileId != id || reading_->modified != modified) {
    reading_ = PendingRead{id, modified, reader_->run([file] { return readConfigFile(file); })};
  }
  const auto reading = reading_->result;
  ProxyResult<std::shared_ptr<const json>> config = co_await reading;
  // Only this read is cleared: a call for another profile or a newer file may have put its own
  // there.
  if (reading_ && reading_->profileId == id && reading_->modified == modified) reading_.reset();
  // Of two callers that waited for one read, the first to resume has stored the entry; the second
  // takes it, so both use the same stored groups.
  if (cache_ && cache_->profileId == id && cache_->modified == modified) co_return cache_;
  if (!config || !*config) {
    // Neither outcome is cached, so the next call tries the file again.
    cache_.reset();
    if (!config) co_return std::unexpected(config.error());
    co_return Entry();
  }
  auto entry = std::make_shared<ConfigCache>();
  entry->profileId = id;
  entry->modified = modified;
  entry->config = std::move(*config);
  cache_ = entry;
  co_return entry;
}

tk::Future<ProxyResult<std::shared_ptr<const json>>>
ProxyRepositoryImpl::readActiveProfileConfig() {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pending = activeProfileConfig();
  const auto entry = co_await pending;
  if (!entry) co_return std::unexpected(entry.error());
  if (!*entry) co_return nullptr;
  co_return (*entry)->config;
}

tk::Future<ProxyResult<std::vector<ProxyGroupEntity>>>
ProxyRepositoryImpl::fallbackProxyGroupsFromProfile(bool filterHidden) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pending = activeProfileConfig();
  const auto entry = co_await pending;
  if (!entry) co_return std::unexpected(entry.error());
  if (!*entry) co_return proxy::fallbackProxyGroupsFromProfile(nullptr, filterHidden, loggy());
  // One slot per filter setting, filled at first use. A new profile or file time brings a new
  // entry, so stale groups go away with the old one.
  auto& groups = (*entry)->groups[filterHidden ? 1 : 0];
  if (!groups) {
    groups = proxy::fallbackProxyGroupsFromProfile((*entry)->config.get(), filterHidden, loggy());
    // Decoding and grouping a large profile used memory several times its size for a moment;
    // the pages it no longer needs go back to the system rather than stay with the process.
    malloc_trim(0);
  }
  co_return *groups;
}

// The seed is emitted before the core is listened to, so a listener has the profile's list even
// while the core sends nothing. The plain watch filters hidden members out; the active one keeps
// them.
tk::Stream<ProxyGroupsEvent> ProxyRepositoryImpl::watch(bool active) {
  auto self = shared_from_this();
  return tk::Stream<ProxyGroupsEvent>::create([self, active](tk::Emitter<ProxyGroupsEvent> emitter)
                                                  -> std::function<void()> {
    auto state = std::make_shared<WatchState>(active, emitter);
    const std::string name = active ? "watchActiveProxies" : "watchProxies";
    auto end = [self, state, active](const ProxyFailurePtr& failure) {
      if (state->ended) return;
      state->ended = true;
      self->loggy().error(active ? "error watching active proxies" : "error watching proxies",
                          failure);
      state->emitter.add(std::unexpected(failure));
      state->emitter.close();
      // Posted, as this can run inside the subscription's own callback, even before listen() has
      // returned and `core` is assigned.
      tk::post([state] { state->core.cancel(); });
    };
    auto fail = [end](std::exception_ptr error) { end(unexpected(std::move(error))); };
    state->chain =
        self->fallbackProxyGroupsFromProfile(!active)
            .then([self, state, name, end](const ProxyResult<std::vector<ProxyGroupEntity>>& r) {
              if (!r) return end(r.error());
              self->maybeWarmupDelayProbeForGroups(*r);
              self->loggy().info(name + ": seeded " + std::to_string(r->size()) +
                                 " fallback groups");
              state->emitter.add(*r);
            })
            .catchError(fail);
    // The chain has passed catchError by now, so this runs after a failed seed too; `ended` tells
    // that case, and a cancelled listener, from a good one.
    state->chain.then([self, state, end, fail] {
      if (state->ended) return;
      auto source =
          state->active ? self->singbox_->watchActiveGroups() : self->singbox_->watchGroups();
      state->core = source.listen(
          [self, state, end, fail](const std::vector<SingboxOutboundGroup>& core) {
            // Each link waits for the merge it returns. A merge suspends for the profile, so
            // without the queue a later snapshot could overtake an earlier one and the older list
            // would be emitted last.
            state->chain =
                state->chain
                    .then([self, state, core, end] {
                      if (state->ended) return tk::makeReadyFuture();
                      return self->emitMerged(state, core).then([end](const ProxyOutcome& merged) {
                        if (!merged) end(merged.error());
                      });
                    })
                    .catchError(fail);
          },
          [fail](std::exception_ptr e) { fail(e); });
    });
    return [state] {
      // Set so that links already queued pass without emitting.
      state->ended = true;
      state->core.cancel();
    };
  });
}

// Joins one snapshot with the profile's groups, asked for anew each time, so a switched profile
// shows from the next snapshot on; an unchanged one comes from the cache.
tk::Future<ProxyOutcome> ProxyRepositoryImpl::emitMerged(std::shared_ptr<WatchState> state,
                                                         std::vector<SingboxOutboundGroup> core) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const bool filterHidden = !state->active;
  loggy().info(std::string(state->active ? "watchActiveProxies" : "watchProxies") +
               ": native groups=" + std::to_string(core.size()) +
               ", delays=" + delaySummaryFromNative(core));
  const auto converted = toProxyGroups(core, filterHidden);
  const auto pending = fallbackProxyGroupsFromProfile(filterHidden);
  const ProxyResult<std::vector<ProxyGroupEntity>> profileGroups = co_await pending;
  if (state->ended) co_return tk::Unit{};
  if (!profileGroups) co_return std::unexpected(profileGroups.error());
  auto merged = mergeProxyGroups(*profileGroups, converted);
  // Must come before the emit, which moves the list away.
  maybeWarmupDelayProbeForGroups(merged);
  state->emitter.add(std::move(merged));
  co_return tk::Unit{};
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
  // Hands runCore a copy, so the returned task can be run again and need not outlive its run.
  return [task = std::move(task)] { return runCore(task); };
}

ProxyTask ProxyRepositoryImpl::selectProxy(std::string groupTag, std::string outboundTag) {
  return runCoreTask(singbox_->selectOutbound(groupTag, outboundTag));
}

ProxyTask ProxyRepositoryImpl::urlTest(std::string groupTag) {
  auto self = shared_from_this();
  // Trimmed and resolved when the task runs, not when it is made. A tag of blanks only becomes
  // empty, which asks for the preferred group.
  return [self, groupTag] { return self->runUrlTest(std::string(base::trim(groupTag))); };
}

tk::Future<ProxyOutcome> ProxyRepositoryImpl::runUrlTest(std::string requested) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pending = resolveUrlTestGroupTag(requested);
  const ProxyResult<std::string> resolvedTag = co_await pending;
  if (!resolvedTag) co_return std::unexpected(resolvedTag.error());
  const std::string& resolved = *resolvedTag;
  loggy().debug("testing group: requested=[" + requested + "], resolved=[" + resolved + "]");
  const auto run = runCore(singbox_->urlTest(resolved));
  co_return co_await run;
}

// Maps a request to the group to test. Empty: the preferred group, or "" if there is none. The tag
// of a url-test group: itself. Any other: the profile's preferred group, then one found with the
// core's help, else the request unchanged. With a selector "select" and one url-test group "auto"
// that has members, a request for "select" gives "auto".
tk::Future<ProxyResult<std::string>> ProxyRepositoryImpl::resolveUrlTestGroupTag(
    std::string requested) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  if (requested.empty()) {
    const auto pending = preferredUrlTestGroupTag();
    const ProxyResult<std::optional<std::string>> preferred = co_await pending;
    if (!preferred) co_return std::unexpected(preferred.error());
    co_return preferred->value_or("");
  }
  const auto pendingGroups = fallbackProxyGroupsFromProfile(false);
  const ProxyResult<std::vector<ProxyGroupEntity>> listed = co_await pendingGroups;
  if (!listed) co_return std::unexpected(listed.error());
  const std::vector<ProxyGroupEntity>& groups = *listed;
  const auto same = std::find_if(groups.begin(), groups.end(), [&](const ProxyGroupEntity& g) {
    return base::trim(g.tag) == requested;
  });
  if (same != groups.end() && same->type == ProxyType::urltest) co_return requested;
  std::optional<std::string> preferred = preferredUrlTestGroupTagFromGroups(groups);
  if (!preferred) {
    const auto pending = preferredUrlTestGroupTag();
    const ProxyResult<std::optional<std::string>> found = co_await pending;
    if (!found) co_return std::unexpected(found.error());
    preferred = *found;
  }
  co_return preferred && !preferred->empty() ? *preferred : requested;
}

// The core is asked, and waited for, only when the profile has no group with members. Hidden
// members count here.
tk::Future<ProxyResult<std::optional<std::string>>>
ProxyRepositoryImpl::preferredUrlTestGroupTag() {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pendingGroups = fallbackProxyGroupsFromProfile(false);
  const ProxyResult<std::vector<ProxyGroupEntity>> profileGroups = co_await pendingGroups;
  if (!profileGroups) co_return std::unexpected(profileGroups.error());
  if (auto tag = preferredUrlTestGroupTagFromGroups(*profileGroups)) co_return tag;
  const auto first =
      tk::valueWithin(singbox_->watchActiveGroups().first(), kActiveProfileWait, clock_);
  // No groups from the core in time: the profile's alone.
  const std::vector<SingboxOutboundGroup> core =
      (co_await first).value_or(std::vector<SingboxOutboundGroup>());
  co_return preferredUrlTestGroupTagFromGroups(
      mergeProxyGroups(*profileGroups, toProxyGroups(core, false)));
}

// Called for the seed and for merged lists, so it has to give up early: one known delay anywhere
// ends it, and startWarmup limits repeats for a tag. The test is not waited for; its failure
// reaches only the log.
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

// Reports success also when there is no group to test or when the test itself fails, which
// startWarmup only logs.
tk::Future<ProxyOutcome> ProxyRepositoryImpl::warmupDelayProbe() {
  const auto keepAlive = shared_from_this();  // alive while suspended
  const auto pending = preferredUrlTestGroupTag();
  const ProxyResult<std::optional<std::string>> tag = co_await pending;
  if (!tag) co_return std::unexpected(tag.error());
  if (!*tag || (*tag)->empty()) co_return tk::Unit{};
  const auto run =
      startWarmup(**tag, "warmup url test started for [", "warmup url test failed for [");
  co_await run;
  co_return tk::Unit{};
}

tk::Future<void> ProxyRepositoryImpl::startWarmup(std::string tag, std::string started,
                                                  std::string failed) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  WarmupMemory& memory = warmupMemory();
  const tk::Clock::TimePoint now = clock_.now();
  // A failed test counts as well: its time stays stored, so the same tag waits out the interval
  // before the next try.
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
  const ProxyResult<std::vector<ProxyGroupEntity>> groups = co_await pending;
  // The connection's checks ask this as a plain answer that fails by exception.
  if (!groups) raise(groups.error());
  // Members are checked, not the number of groups, because filtering can leave a group in the list
  // with no members.
  co_return std::any_of(groups->begin(), groups->end(),
                        [](const ProxyGroupEntity& g) { return !g.items.empty(); });
}

// The answer of a repository without IP lookup; the token and the tag are not used.
IpInfoTask ProxyRepository::getCurrentIpInfo(tk::CancelToken, std::optional<std::string>) {
  return [] {
    return tk::makeValueFuture(IpInfoOutcome(std::unexpected(std::make_shared<UnknownIp>())));
  };
}

IpInfoTask ProxyRepository::refreshCurrentIpInfo(tk::CancelToken token,
                                                 std::optional<std::string> tag) {
  // The qualified name calls this class's own version, never an override in a derived class.
  return ProxyRepository::getCurrentIpInfo(std::move(token), std::move(tag));
}

// The repository holds the chain, so the chain's callbacks hold the repository weakly; a strong
// pointer would make a cycle that frees neither.
void ProxyRepositoryImpl::attachIpInfo(IpInfoServices services) {
  std::weak_ptr<ProxyRepositoryImpl> weak = weak_from_this();
  auto gone = [] {
    return unexpected(std::make_exception_ptr(std::runtime_error("the proxy repository is gone")));
  };
  ipInfo_ = std::make_shared<IpInfoChain>(IpInfoChain::Dependencies{
      .client = services.client,
      .hostResolver = std::move(services.hostResolver),
      .cnPrefixes = services.cnPrefixes,
      .geoIp = services.geoIp,
      .sources = std::move(services.sources),
      .readConfig =
          [weak, gone] {
            auto self = weak.lock();
            // A lookup that goes on after the repository is gone gets a failure, not a dangling
            // object.
            if (!self) return tk::makeFailureFuture<std::shared_ptr<const json>>(gone());
            return self->readActiveProfileConfig();
          },
      .profileGroups =
          [weak, gone] {
            auto self = weak.lock();
            if (!self) return tk::makeFailureFuture<std::vector<ProxyGroupEntity>>(gone());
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
  // The chain is captured so that a later attach does not change a task already made, and the
  // repository so that the chain's weak pointers can still be locked while the task is held.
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

// Answers at once with a plain value, not a task; empty also when no chain is attached.
std::optional<IpInfo> ProxyRepositoryImpl::peekCachedIpInfo() {
  return ipInfo_ ? ipInfo_->peekCached() : std::nullopt;
}

}  // namespace app::features::proxy
