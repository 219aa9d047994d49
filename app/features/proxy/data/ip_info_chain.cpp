/*
 * Finds the address and country under which traffic leaves, trying sources from the most specific
 * to the most general until one answers. `resolve` wraps `run`, which tries the selected
 * outbound's server, then the cache if allowed, the local interface, plain-text address services
 * and finally services that return full JSON info. The last two steps start their requests
 * together and let `Race` pick the first usable result, while `fetchOnce` turns whatever a request
 * raises into a value. A step without an answer returns empty and the next one runs; if all come
 * up empty the result is the unknown info, not a failure. The cache is the state shared between
 * runs, and the cancel token is checked again after waits.
 */
#include "app/features/proxy/data/ip_info_chain.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <system_error>
#include <variant>

#include "app/core/utils/ip_utils.h"
#include "app/features/proxy/data/proxy_groups.h"
#include "app/singbox/outbound_inspection.h"
#include "base/text.h"
#include "toolkit/async/executor.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/result.h"

namespace app::features::proxy {

using nlohmann::json;

namespace {

// Private, loopback, link-local, unique-local and the engine's fake-DNS ranges: an address there
// says nothing about the exit.
bool unusable(const std::string& address) { return core::net::isPrivateOrLoopback(address); }

// Missing and whitespace-only text count alike, so a given tag of "  " is looked up as if none had
// been given.
bool isBlank(const std::optional<std::string>& text) { return !text || base::trim(*text).empty(); }

// Joins with the separator between parts: {"a", "b"} and "; " give "a; b", and an empty list gives
// "".
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// Why a probe's request got no answer, sorted once where the HTTP client raised it.
struct ProbeCancelled {};
// The probe's own limit passed.
struct ProbeTimedOut {};
// A time-out or connection error of the HTTP client, or a socket error.
struct ProbeNetworkError {
  // Kept so that the caller can log the exception itself; `what` is the short text that can go
  // into the probe's error.
  std::exception_ptr error;
  std::string what;
};
// Anything else the request raised.
struct ProbeError {
  std::exception_ptr error;
  std::string what;
};
using ProbeFailure = std::variant<ProbeCancelled, ProbeTimedOut, ProbeNetworkError, ProbeError>;
using ProbeAnswer = tk::Result<tk::http::Response, ProbeFailure>;

// One GET of a probe, bounded by its limit; whatever the request raised, as a failure.
tk::Future<ProbeAnswer> fetchOnce(core::http_client::DioHttpClient& client, std::string url,
                                  bool proxy, tk::http::Request options, tk::Clock& clock,
                                  tk::Duration limit) {
  using K = tk::http::ErrorKind;
  // The handlers run from the specific to the general: the time-out, cancellation and HTTP types
  // have to be tested before `std::exception`, or a cancelled request could be reported as an
  // unexpected error. The client and clock are held by reference across the wait, so the caller
  // keeps them alive; the probes do so through their `keepAlive`.
  try {
    // Exactly one of the two route flags is set, so a probe goes either directly or through the
    // proxy and does not switch between them. The limit here covers the whole request, on top of
    // the send and receive limits in `options`.
    const auto pending =
        client.get(url, {.directOnly = !proxy, .proxyOnly = proxy, .options = options})
            .timeout(limit, clock);
    co_return co_await pending;
  } catch (const tk::TimeoutError&) {
    co_return std::unexpected(ProbeTimedOut{});
  } catch (const tk::CancelledError&) {
    co_return std::unexpected(ProbeCancelled{});
  } catch (const tk::http::HttpError& e) {
    // The HTTP client reports a cancellation as its own error kind, so it is folded into the same
    // failure as `CancelledError`.
    if (e.kind() == K::cancelled) co_return std::unexpected(ProbeCancelled{});
    const bool network = e.kind() == K::connectionTimeout || e.kind() == K::sendTimeout ||
                         e.kind() == K::receiveTimeout || e.kind() == K::connectionError;
    if (network) co_return std::unexpected(ProbeNetworkError{std::current_exception(), e.what()});
    co_return std::unexpected(ProbeError{std::current_exception(), e.what()});
  } catch (const std::system_error& e) {
    co_return std::unexpected(ProbeNetworkError{std::current_exception(), e.what()});
  } catch (const std::exception& e) {
    co_return std::unexpected(ProbeError{std::current_exception(), e.what()});
  } catch (...) {
    co_return std::unexpected(ProbeError{std::current_exception(), "unknown error"});
  }
}

// Probes started at once, looked at in the order they finish: `take` says whether a result ends
// the wait. Completes with that result, or with nothing when all finished or the token was
// cancelled (`cancelled` set). Probes still running are left to finish; their results are
// ignored.
template <class R>
struct Race {
  struct Outcome {
    std::optional<R> hit;
    bool cancelled = false;
  };
  // `take` runs for each probe that finishes without an error until the wait ends, so callers also
  // use it to collect error texts on the way. The state is shared with the callbacks because
  // slower probes complete after the returned future has been answered.
  static tk::Future<Outcome> run(std::vector<tk::Future<R>> probes,
                                 std::function<bool(const R&)> take, tk::CancelToken token) {
    struct State {
      tk::Promise<Outcome> done;
      std::size_t remaining = 0;
    };
    auto state = std::make_shared<State>();
    state->remaining = probes.size();
    if (token.isCancelled()) {
      state->done.setValue(Outcome{std::nullopt, true});
      return state->done.future();
    }
    if (probes.empty()) state->done.setValue(Outcome{});
    // The result is posted instead of being set inside the cancelling call, so whoever cancels
    // does not run the waiter's continuation on its own stack. A cancel therefore ends the wait
    // without needing another probe to finish.
    token.onCancel([state] {
      tk::post([state] { state->done.setValue(Outcome{std::nullopt, true}); });
    });
    for (auto& probe : probes) {
      probe.onComplete([state, take, token](const tk::Future<R>& finished) {
        // A late probe stops here, before `take`, so what `take` has collected no longer changes
        // once the race is decided.
        if (state->done.isCompleted()) return;
        if (token.isCancelled()) {
          state->done.setValue(Outcome{std::nullopt, true});
          return;
        }
        // Counted down before the result is judged, so the last probe to finish can close the
        // race. With three probes, a miss leaves 2, a hit on the second ends the wait at once, and
        // the third is ignored; three misses reach 0 and give an empty outcome. A probe whose
        // future failed counts as a miss and is not shown to `take`.
        --state->remaining;
        if (!finished.hasError() && take(finished.value())) {
          state->done.setValue(Outcome{finished.value(), false});
        } else if (state->remaining == 0) {
          state->done.setValue(Outcome{});
        }
      });
    }
    return state->done.future();
  }
};

}  // namespace

// Runs `start` and delivers its value or its error as a `Sourced` value, so that a caller can
// await it without a try block. `start` is called before this returns, so it may capture the
// caller's locals by reference for the call itself.
template <class Start>
auto IpInfoChain::sourced(Start start) {
  using T = typename std::invoke_result_t<Start&>::value_type;
  tk::Future<T> started;
  // `start` can throw before it has a future to return; that case has to be caught here, since
  // `catchError` below sees only errors that arrive through the future.
  try {
    started = start();
  } catch (...) {
    return tk::makeFailureFuture<T>(SourceError{std::current_exception(), nullptr});
  }
  return started.then([](const T& v) { return Sourced<T>(v); })
      .catchError([](std::exception_ptr e) {
        return Sourced<T>(std::unexpected(SourceError{e, nullptr}));
      });
}

// Flattens two layers of failure into one: an exception raised by the source and a failure
// returned as its result. The first fills `error` of the `SourceError`, the second fills
// `failure`, and the other member stays null. `failed` in `viaSelectedOutboundNode` relies on this
// when it chooses which one to log.
template <class Start>
auto IpInfoChain::sourcedResult(Start start) {
  using T = typename std::invoke_result_t<Start&>::value_type::value_type;
  const auto pending = sourced(std::move(start));
  return pending.then([](const Sourced<tk::Result<T, ProxyFailurePtr>>& r) -> Sourced<T> {
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(SourceError{nullptr, r->error()});
    return **r;
  });
}

// One cache for the whole process, created on first use and never destroyed, so it stays usable
// while other statics are torn down at exit.
IpInfoCache& IpInfoCache::shared() {
  static auto* cache = new IpInfoCache();
  return *cache;
}

void IpInfoCache::store(const IpInfo& info, tk::Clock::TimePoint at) {
  // An entry whose country is "ZZ" is dropped without clearing the slot: an earlier result with a
  // real country survives a later lookup that found only a raw address.
  if (info.countryCode == "ZZ") return;
  slot_ = {info, at};
}

std::optional<IpInfo> IpInfoCache::fresh(tk::Clock::TimePoint now) const {
  // The limit itself still counts as fresh; an entry expires only once its age exceeds
  // `kFreshFor`.
  if (!slot_ || now - slot_->second > kFreshFor || slot_->first.countryCode == "ZZ") {
    return std::nullopt;
  }
  return slot_->first;
}

// Returns a function that lists the machine's addresses on a worker thread, so the caller's thread
// does not wait on the system calls. The single worker is created on the first call, shared by
// every function returned here and never deleted.
InterfaceAddresses systemInterfaceAddresses() {
  static auto* workers = new tk::WorkerExecutor(1);
  return [] {
    return workers->run([] {
      ifaddrs* list = nullptr;
      if (::getifaddrs(&list) != 0) throw std::runtime_error("cannot list the network interfaces");
      std::vector<std::string> addresses;
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface may have no address at all, in which case `ifa_addr` is null and must not
        // be read.
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[NI_MAXHOST] = {};
        // `getnameinfo` needs the length of the concrete address structure, which depends on the
        // family. `NI_NUMERICHOST` makes it format the number instead of asking a name server.
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(a->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
          continue;
        }
        std::string address = text;
        // Link-local addresses are valid only on their own network segment, so they are left out
        // of the list.
        if (address.rfind("fe80:", 0) == 0 || address.rfind("169.254.", 0) == 0) continue;
        // Cuts off an IPv6 zone, so "fd00::1%eth0" becomes "fd00::1". Without a "%", `find` gives
        // `npos` and the whole text is kept.
        addresses.push_back(address.substr(0, address.find('%')));
      }
      ::freeifaddrs(list);
      return addresses;
    });
  };
}

IpInfoChain::IpInfoChain(Dependencies deps) : deps_(std::move(deps)) {}

std::optional<IpInfo> IpInfoChain::peekCached() const {
  return deps_.cache.fresh(deps_.clock.now());
}

void IpInfoChain::store(const IpInfo& info) { deps_.cache.store(info, deps_.clock.now()); }

// Turns every way a run can end into an outcome, so errors do not leave through the future. The
// chain must be owned by a `shared_ptr`, since `shared_from_this` is called first. An empty or
// blank `selectedTag` makes the first step look the tag up; `warnOnFallback` only sets the log
// level of the fallback line.
tk::Future<IpInfoOutcome> IpInfoChain::resolve(tk::CancelToken token,
                                               std::optional<std::string> selectedTag,
                                               bool useCache, bool warnOnFallback) {
  const auto keepAlive = shared_from_this();  // alive while suspended
  // The steps answer their own failures; what still breaks a run is an error of the local
  // classification, or of the run being cancelled.
  std::exception_ptr error;
  bool cancelled = false;
  try {
    const auto pending = run(token, std::move(selectedTag), useCache, warnOnFallback);
    co_return co_await pending;
  } catch (const tk::CancelledError&) {
    cancelled = true;
  } catch (const tk::http::HttpError& e) {
    cancelled = e.kind() == tk::http::ErrorKind::cancelled;
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  // The token is asked as well, because a cancelled run can surface as some other error. Either
  // way the caller gets `UnknownIp`, while a genuine error is passed on inside
  // `ProxyUnableToRetrieveIp`.
  if (cancelled || token.isCancelled()) co_return std::unexpected(std::make_shared<UnknownIp>());
  co_return std::unexpected(std::make_shared<ProxyUnableToRetrieveIp>(error));
}

tk::Future<IpInfoOutcome> IpInfoChain::run(tk::CancelToken token, std::optional<std::string> tag,
                                           bool useCache, bool warnOnFallback) {
  const auto& log = deps_.logger;
  if (token.isCancelled()) co_return std::unexpected(std::make_shared<UnknownIp>());
  const auto pendingSelected = viaSelectedOutboundNode(token, tag);
  // The selected node comes before the cache, so a cached result from another node does not hide
  // the current one. A raw address with country "ZZ" is also an answer and ends the run here,
  // although `store` does not keep it.
  if (auto selected = co_await pendingSelected) {
    store(*selected);
    co_return *selected;
  }
  // `useCache` governs reading only; results are stored whichever value it has.
  if (useCache) {
    if (auto cached = peekCached()) {
      log.debug("using cached ip info: " + cached->ip + " " + cached->countryCode);
      co_return *cached;
    }
  }
  const auto pendingLocal = viaLocalInterface();
  if (auto local = co_await pendingLocal) {
    store(*local);
    co_return *local;
  }
  const auto pendingText = viaTextSources(token);
  const TextStep text = co_await pendingText;
  // Not stored here, because `viaTextSources` has already stored it.
  if (text.info) co_return *text.info;

  std::vector<std::string> notes;
  // With no errors collected, requests were made and an address came back, but the local database
  // had no record for it. `anyRequest` stays false when no probe got as far as a request, for
  // example after an early cancel.
  if (text.anyRequest) {
    notes.push_back(text.errors.empty() ? "local geoip db miss"
                                        : "local endpoints failed: " + joined(text.errors, "; "));
  } else {
    notes.push_back("local ip lookup skipped/cancelled");
  }
  const auto pendingRace = viaInfoSources(token);
  const InfoRace race = co_await pendingRace;
  if (race.cancelled) co_return std::unexpected(std::make_shared<UnknownIp>());
  if (race.info) {
    store(*race.info);
    co_return *race.info;
  }
  notes.push_back(deps_.sources.infoSources.empty() ? "no remote sources configured"
                                                    : "remote sources failed");
  if (race.lastError) notes.push_back("last error: " + *race.lastError);
  // A typical line ends in "local endpoints failed: a -> timeout; b -> status 503 | remote sources
  // failed | last error: timeout/network".
  const std::string line = "ip info fallback to unknown: " + joined(notes, " | ");
  if (warnOnFallback) {
    log.warning(line);
  } else {
    log.debug(line);
  }
  // The unknown info is a successful outcome and is not stored, so the cache keeps what it had.
  co_return IpInfo::unknown();
}

// Goes from tag to endpoint, from endpoint to address and from address to country. Missing data at
// any point up to the address ends the step with nothing, and so does an error reported as a
// `SourceError`. An error from the database lookup in `classify` is not wrapped that way and ends
// the whole run in `resolve`.
tk::Future<std::optional<IpInfo>> IpInfoChain::viaSelectedOutboundNode(
    tk::CancelToken token, std::optional<std::string> given) {
  const auto& log = deps_.logger;
  if (token.isCancelled()) co_return std::nullopt;
  // A source that raised ends the step; the chain goes on without it.
  const auto failed = [&log](const SourceError& e) {
    const std::string line = "failed to resolve ip via selected outbound node";
    if (e.failure) {
      log.info(line, e.failure);
    } else {
      log.info(line, e.error);
    }
    return std::optional<IpInfo>();
  };
  std::optional<std::string> tag;
  if (!isBlank(given)) {
    tag = given;
  } else {
    const auto pending = readSelectedOutboundTag(token);
    const Sourced<std::optional<std::string>> read = co_await pending;
    if (!read) co_return failed(read.error());
    tag = *read;
  }
  if (!tag) {
    log.info("selected outbound tag unavailable");
    co_return std::nullopt;
  }
  const auto pendingEndpoint = readSelectedOutboundEndpoint(*tag);
  const Sourced<std::optional<std::string>> endpoint = co_await pendingEndpoint;
  if (!endpoint) co_return failed(endpoint.error());
  if (!*endpoint) {
    log.info("selected outbound endpoint unavailable for [" + *tag + "]");
    co_return std::nullopt;
  }
  const auto pendingAddress = resolveEndpointToIp(**endpoint);
  const std::optional<std::string> address = co_await pendingAddress;
  if (!address) {
    log.info("selected outbound endpoint lookup failed for [" + **endpoint + "]");
    co_return std::nullopt;
  }
  log.info("selected outbound [" + *tag + "] resolved to [" + *address + "]");
  const auto pendingInfo = classify(*address);
  const Sourced<std::optional<IpInfo>> info = co_await pendingInfo;
  if (!info) co_return failed(info.error());
  if (*info) co_return *info;
  log.info("selected outbound ip classification failed for [" + *address + "], using raw ip");
  // The address is known even though its country is not, so it is returned with "ZZ" and not
  // thrown away.
  co_return IpInfo{*address, "ZZ"};
}

// Reads the profile's groups first and asks the core only when they name no tag. An error from
// either source is returned as such, but a core that stays silent for `kProbeLimit` counts as
// having no groups.
tk::Future<IpInfoChain::Sourced<std::optional<std::string>>> IpInfoChain::readSelectedOutboundTag(
    tk::CancelToken token) {
  using Tag = std::optional<std::string>;
  if (token.isCancelled()) co_return Tag();
  // Takes the first group that settles on a tag, in the order given: its selected tag if that is
  // not blank, or else its only item. A group with several items and no selection is passed over,
  // since nothing says which one is in use.
  auto pick = [](const std::vector<ProxyGroupEntity>& groups) -> Tag {
    for (const auto& group : groups) {
      if (!base::trim(group.selected).empty()) return group.selected;
      if (group.items.size() == 1 && !base::trim(group.items[0].tag).empty()) {
        return group.items[0].tag;
      }
    }
    return std::nullopt;
  };
  const auto pendingGroups = sourcedResult(deps_.profileGroups);
  const Sourced<std::vector<ProxyGroupEntity>> profile = co_await pendingGroups;
  if (!profile) co_return std::unexpected(profile.error());
  if (auto tag = pick(prioritizeProxyGroups(*profile))) co_return tag;
  const auto pendingCore = sourced(
      [this] { return tk::valueWithin(deps_.activeGroups().first(), kProbeLimit, deps_.clock); });
  const Sourced<std::optional<std::vector<singbox::SingboxOutboundGroup>>> core =
      co_await pendingCore;
  if (!core) co_return std::unexpected(core.error());
  // No groups from the core in time: the profile's alone.
  const std::vector<singbox::SingboxOutboundGroup> active =
      core->value_or(std::vector<singbox::SingboxOutboundGroup>());
  // The profile's groups alone gave no tag, so the same choice is made again over the merged list,
  // where the core's groups can supply it.
  co_return pick(prioritizeProxyGroups(mergeProxyGroups(*profile, toProxyGroups(active, false))));
}

tk::Future<IpInfoChain::Sourced<std::optional<std::string>>>
IpInfoChain::readSelectedOutboundEndpoint(std::string tag) {
  using Endpoint = std::optional<std::string>;
  const auto pending = sourcedResult(deps_.readConfig);
  const Sourced<std::shared_ptr<const json>> config = co_await pending;
  if (!config) co_return std::unexpected(config.error());
  // A successful read can still hold a null pointer; that counts as no endpoint, not as a failure.
  if (!*config) co_return Endpoint();
  const auto outbounds = singbox::ProfileOutbounds::fromConfig(**config);
  if (!outbounds) co_return Endpoint();
  // The selected tag may stand for another group, so it is followed to a leaf first; the endpoint
  // is then read from that leaf's own entry.
  const auto leaf = singbox::resolveLeafOutboundTag(tag, outbounds->byTag);
  if (!leaf) co_return Endpoint();
  const json* outbound = outbounds->find(*leaf);
  if (!outbound) co_return Endpoint();
  co_return singbox::findEndpointValue(*outbound);
}

tk::Future<std::optional<std::string>> IpInfoChain::resolveEndpointToIp(std::string endpoint) {
  const auto host = singbox::normalizeLookupHost(endpoint);
  if (!host) co_return std::nullopt;
  // The request options carry a fresh token, so cancelling the run does not abort this lookup; its
  // own limits bound it.
  const auto pending = core::net::lookupPublicAddress({.client = deps_.client,
                                                       .resolver = deps_.hostResolver,
                                                       .dohResolvers = deps_.sources.dohResolvers,
                                                       .clock = deps_.clock,
                                                       .systemLimit = kProbeLimit,
                                                       .request = probeOptions(tk::CancelToken()),
                                                       .logger = &deps_.logger},
                                                      *host);
  co_return co_await pending;
}

// The prefix list decides first and the database is asked only when it does not say yes. An empty
// address record means the country could not be told, which is different from the error returned
// when the prefix list fails.
tk::Future<IpInfoChain::Sourced<std::optional<IpInfo>>> IpInfoChain::classify(std::string address) {
  const auto pendingCn = sourced([&] { return deps_.cnPrefixes.isCnIp(address); });
  const Sourced<std::optional<bool>> cn = co_await pendingCn;
  if (!cn) co_return std::unexpected(cn.error());
  // `cn` holds an optional bool, so comparing with `true` sends both "no" and "not known" on to
  // the database.
  if (*cn == true) co_return IpInfo{address, "CN"};
  const auto pendingRecord = deps_.geoIp.lookup(address);
  const std::optional<json> record = co_await pendingRecord;
  if (!record) co_return std::optional<IpInfo>();
  co_return IpInfo::fromMaxmind(*record, address);
}

tk::Future<std::optional<IpInfo>> IpInfoChain::viaLocalInterface() {
  // Behind the proxy the interface address is this machine's, not the exit's.
  const auto pendingRoute = preferProxy();
  if (co_await pendingRoute) {
    deps_.logger.debug("local interface step skipped: the proxy route is up");
    co_return std::nullopt;
  }
  const auto pendingList =
      sourced([this] { return tk::valueWithin(deps_.interfaces(), kProbeLimit, deps_.clock); });
  const Sourced<std::optional<std::vector<std::string>>> listed = co_await pendingList;
  // A list that failed or came too late has no address to offer.
  const std::vector<std::string> addresses =
      listed ? listed->value_or(std::vector<std::string>()) : std::vector<std::string>();
  const auto first = std::find_if(addresses.begin(), addresses.end(), [](const std::string& a) {
    const auto ip = core::utils::parseIpAddress(a);
    const bool loopback = ip && ((ip->version == 4 && ip->bytes[0] == 127) || a == "::1");
    return !a.empty() && a != "0.0.0.0" && !loopback;
  });
  if (first == addresses.end() || !core::utils::parseIpAddress(*first) || unusable(*first)) {
    co_return std::nullopt;
  }
  const auto pendingInfo = classify(*first);
  const Sourced<std::optional<IpInfo>> info = co_await pendingInfo;
  if (!info) {
    deps_.logger.debug("failed to resolve ip via local interface", info.error().error);
    co_return std::nullopt;
  }
  co_return *info;
}

// Tells whether the proxy's port accepts connections, which decides the route of a probe. A check
// that fails counts as closed, so the probe then goes directly. It is asked anew each time, so
// probes of one run can see different answers if the proxy starts or stops in between.
tk::Future<bool> IpInfoChain::preferProxy() {
  return deps_.client.isPortOpen(deps_.client.proxyPort()).catchError([](std::exception_ptr) {
    return false;
  });
}

// The settings common to the probes. The body is requested as text because the callers do their
// own parsing, including of JSON.
tk::http::Request IpInfoChain::probeOptions(const tk::CancelToken& token) const {
  tk::http::Request options;
  options.sendTimeout = kProbeLimit;
  options.receiveTimeout = kProbeLimit;
  options.responseType = tk::http::ResponseType::text;
  options.cancel = token;
  return options;
}

// Asks all text services at once for the bare address, then finds its country locally. The step
// returned always carries the errors gathered so far, so `run` can explain why it had to go on.
tk::Future<IpInfoChain::TextStep> IpInfoChain::viaTextSources(tk::CancelToken token) {
  TextStep step;
  if (token.isCancelled()) co_return step;
  std::vector<tk::Future<TextProbe>> probes;
  for (const auto& url : deps_.sources.textSources) probes.push_back(fetchIpEndpoint(url, token));
  auto gathered = std::make_shared<TextStep>();
  const auto pendingRace = Race<TextProbe>::run(
      std::move(probes),
      [gathered](const TextProbe& probe) {
        if (probe.tried) gathered->anyRequest = true;
        if (probe.error) gathered->errors.push_back(*probe.error);
        return probe.ip && !probe.ip->empty();
      },
      token);
  const auto outcome = co_await pendingRace;
  step = *gathered;
  if (!outcome.hit || token.isCancelled()) co_return step;
  const std::string address = *outcome.hit->ip;
  const auto pendingCn = deps_.cnPrefixes.isCnIp(address);
  // Unlike in `classify`, this lookup is not wrapped, so an error here passes through `run` and
  // ends in `resolve`.
  if ((co_await pendingCn) == true) {
    step.info = IpInfo{address, "CN"};
    store(*step.info);
    co_return step;
  }
  if (token.isCancelled()) co_return step;
  const auto pendingRecord = deps_.geoIp.lookup(address);
  const std::optional<json> record = co_await pendingRecord;
  // The step returns without info but with `anyRequest` set, and `run` goes on to the remote info
  // services.
  if (!record) co_return step;
  step.info = IpInfo::fromMaxmind(*record, address);
  deps_.logger.debug("resolved ip via local geoip: [" + address + "] " + step.info->countryCode);
  store(*step.info);
  co_return step;
}

tk::Future<IpInfoChain::TextProbe> IpInfoChain::fetchIpEndpoint(std::string url,
                                                                tk::CancelToken token) {
  const auto keepAlive = shared_from_this();  // a losing probe ends after its run
  if (token.isCancelled()) co_return TextProbe{"cancelled", std::nullopt, false};
  const auto pendingRoute = preferProxy();
  const bool proxy = co_await pendingRoute;
  tk::http::Request options = probeOptions(token);
  // Accepting any status keeps the client from raising on a refusal, so the code below can report
  // the number, such as "status 503".
  options.validateStatus = tk::http::anyStatus;
  const auto pending = fetchOnce(deps_.client, url, proxy, options, deps_.clock, kProbeLimit);
  const ProbeAnswer answer = co_await pending;
  if (!answer) {
    // Once the token is cancelled, whatever the request raised is a consequence of that and is
    // neither logged nor reported as an error.
    if (token.isCancelled()) co_return TextProbe{};
    const auto failed = [&](const std::exception_ptr& error, const std::string& what) {
      deps_.logger.debug("failed getting ip via local geoip [" + url + "]", error);
      return TextProbe{url + " -> " + what, std::nullopt, true};
    };
    co_return std::visit(tk::Overloaded{
                             [](const ProbeCancelled&) { return TextProbe{}; },
                             [&](const ProbeTimedOut&) {
                               return TextProbe{url + " -> timeout", std::nullopt, true};
                             },
                             [&](const ProbeNetworkError& e) { return failed(e.error, e.what); },
                             [&](const ProbeError& e) { return failed(e.error, e.what); },
                         },
                         answer.error());
  }
  if (answer->status >= 400) {
    co_return TextProbe{url + " -> status " + std::to_string(answer->status), std::nullopt, true};
  }
  if (auto ip = extractIp(answer->body)) co_return TextProbe{std::nullopt, ip, true};
  co_return TextProbe{url + " -> empty", std::nullopt, true};
}

tk::Future<IpInfoChain::InfoRace> IpInfoChain::viaInfoSources(tk::CancelToken token) {
  InfoRace result;
  const auto& sources = deps_.sources.infoSources;
  if (sources.empty()) co_return result;
  std::vector<tk::Future<InfoProbe>> probes;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    probes.push_back(fetchIpInfo(sources[i], i, token));
  }
  auto lastError = std::make_shared<std::optional<std::string>>();
  // The first probe with parsed info wins. `lastError` follows the order in which probes finish,
  // not the order of the sources, and keeps only the latest text.
  const auto pendingRace = Race<InfoProbe>::run(
      std::move(probes),
      [lastError](const InfoProbe& probe) {
        if (probe.error) *lastError = probe.error;
        return probe.info.has_value();
      },
      token);
  const auto outcome = co_await pendingRace;
  // Passed on separately from an empty result: `run` answers a cancel with `UnknownIp`, but a race
  // that nobody won with the unknown info.
  result.cancelled = outcome.cancelled;
  result.lastError = *lastError;
  if (outcome.hit) result.info = outcome.hit->info;
  co_return result;
}

tk::Future<IpInfoChain::InfoProbe> IpInfoChain::fetchIpInfo(std::string url, std::size_t idx,
                                                            tk::CancelToken token) {
  const auto keepAlive = shared_from_this();  // a losing probe ends after its run
  if (token.isCancelled()) co_return InfoProbe{"cancelled", idx, std::nullopt};
  const auto pendingRoute = preferProxy();
  const bool proxy = co_await pendingRoute;
  deps_.logger.debug("getting current ip info using [" + url + "]");
  // Every status is taken in and judged here, so a refusal is not retried.
  tk::http::Request options = probeOptions(token);
  options.validateStatus = tk::http::anyStatus;
  const auto pending = fetchOnce(deps_.client, url, proxy, options, deps_.clock, kProbeLimit);
  const ProbeAnswer answer = co_await pending;
  const auto unexpected = [&](const std::exception_ptr& error, const std::string& what) {
    deps_.logger.debug("failed getting ip info using [" + url + "]", error);
    return InfoProbe{"unexpected: " + what, idx, std::nullopt};
  };
  if (!answer) {
    if (token.isCancelled()) co_return InfoProbe{"cancelled", idx, {}};
    co_return std::visit(tk::Overloaded{
                             [&](const ProbeCancelled&) {
                               return InfoProbe{"cancelled", idx, {}};
                             },
                             [&](const ProbeTimedOut&) {
                               return InfoProbe{"timeout/network", idx, std::nullopt};
                             },
                             [&](const ProbeNetworkError&) {
                               return InfoProbe{"timeout/network", idx, std::nullopt};
                             },
                             [&](const ProbeError& e) { return unexpected(e.error, e.what); },
                         },
                         answer.error());
  }
  // With exceptions switched off, a malformed body gives a discarded value, which is not an
  // object, so it falls into the "bad response" case together with a status other than 200.
  const json body = json::parse(answer->body, nullptr, false);
  if (answer->status != 200 || !body.is_object()) {
    co_return InfoProbe{"bad response", idx, std::nullopt};
  }
  try {
    co_return InfoProbe{std::nullopt, idx, parseGenericIpInfo(body)};
  } catch (const IpInfoFormatError& e) {
    // A well-formed object without the expected content counts as a failed probe. An exception of
    // another type would fail the probe's future, which `Race` also treats as a miss.
    co_return unexpected(std::current_exception(), e.what());
  }
}

std::optional<std::string> IpInfoChain::extractIp(const std::string& body) {
  if (base::trim(body).empty()) return std::nullopt;
  static const std::regex quad(R"((?:\b\d{1,3}\.){3}\d{1,3}\b)");
  std::smatch match;
  if (std::regex_search(body, match, quad)) {
    if (auto ip = core::utils::parseIpAddress(match.str())) return match.str();
  }
  static const std::regex run(R"([0-9A-Fa-f:.]{3,})");
  // Any run of hex digits, colons and dots is a candidate, so ordinary words match as well:
  // "Address" yields "Add", which fails to parse, and the search continues to the next run. An
  // IPv6 address is found this way and returned in the parser's own spelling.
  for (auto it = std::sregex_iterator(body.begin(), body.end(), run); it != std::sregex_iterator();
       ++it) {
    const std::string candidate = it->str();
    if (candidate == "0.0.0.0" || candidate == "::") continue;
    if (auto ip = core::utils::parseIpAddress(candidate)) return ip->text();
  }
  return std::nullopt;
}

}  // namespace app::features::proxy
