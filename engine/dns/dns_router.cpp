/*
 * Answers DNS queries by matching them against rules, asking the chosen server and caching what
 * comes back. The constructor builds the servers first and the rules after them; from then on
 * plan() turns a query into a drop, a ready answer or a target server. For a target, beginAsk()
 * tries fake addresses and the cache, the server's transport is asked, and finishAsk() adjusts and
 * stores the answer. Streams, packet connections and lookups run these stages as coroutines, while
 * answerDatagram() runs them with a callback where the transport offers one. The cache and the set
 * of running refreshes are shared with background refreshes, which may outlive the router; the
 * client-serving coroutines use the router itself and need it alive.
 */
#include "engine/exec/coro_warnings.h"
#include "engine/dns/dns_router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <stdexcept>

#include "engine/wire/stream_reader.h"
#include "engine/dns/bounded_exchange.h"
#include "engine/dns/channel.h"
#include "engine/dns/server_kinds.h"
#include "engine/option/codec.h"
#include "engine/option/dns_address.h"
#include "engine/option/members.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::DomainStrategy;
using adapter::Task;

namespace {

// "client_subnet" of the section or of a server entry.
std::optional<ClientSubnet> subnetOf(const std::string& text, const std::string& path) {
  // An unset option is no subnet at all; text that is set but does not parse stops the
  // configuration instead of being ignored.
  if (text.empty()) return std::nullopt;
  auto s = ClientSubnet::parse(text);
  if (!s) throw std::runtime_error(path + ".client_subnet: not an IP address or prefix: " + text);
  return s;
}

// How a server entry reaches a remote server: its dialer fields and the resolver of the
// server's own name.
struct ServerReach {
  option::DialerOptions dialer;
  // Left empty, the server gets no resolve function from addServer().
  std::string resolverTag;
  DomainStrategy resolverStrategy = DomainStrategy::kAsIs;
  // Unset lets beginAsk() fall back on the resolving server's own subnet, then on the global one.
  std::optional<ClientSubnet> resolverSubnet;
  std::chrono::milliseconds resolverTimeout{};
  bool resolverDisableCache = false;
  std::optional<uint32_t> resolverRewriteTtl;
};

// The address form: the kind is the address's scheme, the rest its host, port and path.
const ServerKind& readAddressForm(const option::LegacyDnsServerOptions& legacy, ServerEntry& entry,
                                  ServerReach& reach) {
  auto a = option::parseDnsAddress(legacy.address);
  if (!a) throw std::runtime_error(entry.path + ".address: " + a.error());
  const ServerKind& kind = serverKind(a->scheme, entry.path);
  entry.host = a->host;
  // A port of 0 is kept as it is: entry.remote() later replaces it with the default its caller
  // passes.
  entry.port = a->port;
  entry.dohPath = a->path;
  reach.dialer.detour = legacy.detour;
  reach.resolverTag = legacy.addressResolver;
  // The resolver's subnet, timeout, cache flag and TTL are not set from this form and keep the
  // defaults of ServerReach.
  reach.resolverStrategy = adapter::fromOption(legacy.addressStrategy);
  return kind;
}

// A typed entry with dialer fields: those, its "domain_resolver" and its server's address.
void readTypedForm(const option::DnsServer& e, const option::DialerOptions& d, ServerEntry& entry,
                   ServerReach& reach) {
  reach.dialer = d;
  const option::DomainResolver& r = d.domainResolver;
  reach.resolverTag = r.server;
  reach.resolverDisableCache = r.disableCache;
  reach.resolverRewriteTtl = r.rewriteTtl;
  reach.resolverStrategy = adapter::fromOption(r.strategy);
  reach.resolverTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout);
  // The longer path makes a parse error name the nested "domain_resolver" key and not the server
  // entry's own "client_subnet".
  if (!r.clientSubnet.empty()) {
    reach.resolverSubnet = subnetOf(r.clientSubnet, entry.path + ".domain_resolver");
  }
  // Other option types leave the host empty. That becomes an error only when the server kind asks
  // for a remote server through entry.remote().
  if (const auto* remote = e.as<option::RemoteDnsServerOptions>()) {
    entry.host = remote->server.server, entry.port = remote->server.serverPort;
  } else if (const auto* tls = e.as<option::RemoteTlsDnsServerOptions>()) {
    entry.host = tls->server.server, entry.port = tls->server.serverPort;
  } else if (const auto* https = e.as<option::RemoteHttpsDnsServerOptions>()) {
    entry.host = https->server.server, entry.port = https->server.serverPort;
    entry.dohPath = https->path;
  }
}

// Tests for the one strategy that excludes the family, so kAsIs and the "prefer" strategies want
// both families.
bool wantsV4(DomainStrategy s) { return s != DomainStrategy::kIpv6Only; }
bool wantsV6(DomainStrategy s) { return s != DomainStrategy::kIpv4Only; }

// The addresses of both families in the order `strategy` asks for.
std::vector<asio::ip::address> ordered(std::vector<asio::ip::address> v4,
                                       std::vector<asio::ip::address> v6, DomainStrategy strategy) {
  // Strategies other than these two put IPv4 first. With v4 = {a} and v6 = {b, c}, kPreferIpv6
  // gives b, c, a and kAsIs gives a, b, c.
  bool v6First = strategy == DomainStrategy::kPreferIpv6 || strategy == DomainStrategy::kIpv6Only;
  auto& first = v6First ? v6 : v4;
  auto& second = v6First ? v4 : v6;
  first.insert(first.end(), second.begin(), second.end());
  // `first` is a reference, so without the move the return would copy the vector.
  return std::move(first);
}

}  // namespace

// The order of the steps matters: addServer() reads the transport timeout and the fake address
// ranges, and the tag checks for "final" and the rules need the finished server list.
DnsRouter::DnsRouter(const option::DnsOptions& d, DnsRouterDeps deps) : deps_(std::move(deps)) {
  final_ = d.final;
  strategy_ = adapter::fromOption(d.strategy);
  disableCache_ = d.disableCache;
  disableExpire_ = d.disableExpire;
  independentCache_ = d.independentCache;
  // A capacity of 0 counts as unset and becomes 1024. The reverse mapping below gets the same
  // size.
  const std::size_t capacity = d.cacheCapacity ? d.cacheCapacity : 1024u;
  cache_ = std::make_shared<Cache>(capacity, deps_.clock);
  if (d.optimistic.enabled) {
    constexpr auto kDefaultWindow = std::chrono::hours(72);
    // A timeout of zero or less takes the 72 hour window, so enabling the option without a timeout
    // still serves expired answers.
    optimisticFor_ = d.optimistic.timeout.count() > 0 ? d.optimistic.timeout : kDefaultWindow;
  }
  // Every query is bounded by its own limit (bounded()); the transports wait the longest one.
  transportTimeout_ = std::max(deps_.timeout, deps_.longestTimeout);
  for (const auto& rule : d.rules) {
    // With base limits of 5 s and 10 s and a rule that asks for 20 s, transports wait 20 s. A
    // query limited to 5 s is then bounded() and gets a limit of its own.
    transportTimeout_ =
        std::max(transportTimeout_,
                 std::chrono::duration_cast<std::chrono::milliseconds>(rule.action.timeout));
  }
  // Scanned before the first server is built, because each remote server copies transportTimeout_
  // while it is built. Doing it inside addServer() would miss the longer timeouts of later
  // entries.
  for (const auto& s : d.servers) {
    if (const auto* dialer = option::dialerOptions(s.options)) {
      transportTimeout_ = std::max(
          transportTimeout_,
          std::chrono::duration_cast<std::chrono::milliseconds>(dialer->domainResolver.timeout));
    }
  }
  clientSubnet_ = subnetOf(d.clientSubnet, "dns");
  if (d.reverseMapping) reverse_ = std::make_unique<ReverseMapping>(capacity, deps_.clock);
  if (d.fakeip) {
    legacyFakeIp4_ = d.fakeip->inet4Range;
    legacyFakeIp6_ = d.fakeip->inet6Range;
  }
  for (std::size_t i = 0; i < d.servers.size(); ++i) addServer(d.servers[i], i);
  // Guarantees at least one server, which plan() relies on when it falls back on servers_.front().
  if (servers_.empty()) {
    if (!deps_.system) throw std::runtime_error("dns: no servers and no system resolver");
    servers_.push_back(
        {"local", "local", makeLocalTransport(deps_.system), nullptr, DomainStrategy::kAsIs, {}});
  }
  // Checked once here so that plan() can use server(final_) without meeting a null pointer.
  if (!final_.empty() && !server(final_))
    throw std::runtime_error("dns.final: unknown server " + final_);
  for (std::size_t i = 0; i < d.rules.size(); ++i) {
    std::string path = "dns.rules[" + std::to_string(i) + "]";
    auto r = DnsRule::parse(d.rules[i], path);
    const auto& a = r->action();
    // Only the route action is checked for a server; the other kinds are settled in plan() before
    // a server is looked up.
    if (a.kind == DnsAction::kRoute && !server(a.server))
      throw std::runtime_error(path + ".server: unknown server " + a.server);
    // One rule that needs the process is enough to set this for the whole router.
    needsProcess_ = needsProcess_ || r->needsProcess();
    rules_.push_back(std::move(r));
  }
}

void DnsRouter::addServer(const option::DnsServer& e, std::size_t index) {
  ServerEntry entry{.entry = e, .path = "dns.servers[" + std::to_string(index) + "]"};
  const std::string& path = entry.path;
  std::string tag = e.tag;
  // The position makes the tag: an untagged third entry becomes "dns-2". An earlier entry that was
  // given that tag by hand makes the duplicate check below fail.
  if (tag.empty()) tag = "dns-" + std::to_string(index);
  // The address form has no kind yet, since its scheme is parsed further down. Until then its
  // members are checked against the key list of the address form.
  const ServerKind* kind = e.isLegacy() ? nullptr : &serverKind(e.type, path);
  option::refuseUnusedMembers(option::setMembers(e), kind ? kind->keys : addressFormKeys(),
                              path + ".");
  Server s;
  s.tag = tag;
  ServerReach reach;
  if (const auto* legacy = e.as<option::LegacyDnsServerOptions>()) {
    kind = &readAddressForm(*legacy, entry, reach);
    s.strategy = adapter::fromOption(legacy->strategy);
    s.clientSubnet = subnetOf(legacy->clientSubnet, path);
  } else if (const auto* d = option::dialerOptions(e.options)) {
    readTypedForm(e, *d, entry, reach);
  }
  s.type = std::string(kind->type);
  // Captures locals of this call by reference, so a builder may call it only while build() is
  // running and must not keep it.
  entry.remote = [&](uint16_t defPort) {
    // Checked on the call and not earlier, so a kind that never asks for a remote server needs no
    // host.
    if (entry.host.empty()) throw std::runtime_error(path + ".server: missing");
    RemoteServer r;
    r.tag = tag;
    // With defPort 853, a configured port of 0 gives 853 and a configured 5353 stays 5353.
    r.address = adapter::Socksaddr::fromHostPort(entry.host, entry.port ? entry.port : defPort);
    // The server's own name is resolved here (r.resolve), so its dialer only dials addresses.
    option::DialerOptions serverDialer = reach.dialer;
    serverDialer.domainResolver = {};
    r.dialer = deps_.makeDialer(serverDialer);
    r.timeout = transportTimeout_;
    // A server given by IP address needs no lookup, so its resolver settings go unused.
    if (r.address.isDomain() && !reach.resolverTag.empty()) {
      r.resolve =
          resolverFor(reach.resolverTag, reach.resolverStrategy, reach.resolverSubnet,
                      reach.resolverTimeout, reach.resolverDisableCache, reach.resolverRewriteTtl);
    }
    return r;
  };
  entry.system = deps_.system;
  entry.timers = deps_.timers;
  entry.fakeIp4 = legacyFakeIp4_, entry.fakeIp6 = legacyFakeIp6_;
  BuiltServer built = kind->build(entry);
  s.transport = std::move(built.transport);
  s.fakeip = std::move(built.fakeip);
  // server() returns the first match, so a second entry with the same tag could never be reached
  // by name.
  if (server(tag)) throw std::runtime_error(path + ".tag: duplicate server " + tag);
  servers_.push_back(std::move(s));
}

// Returns null for an unknown tag. The pointer goes into servers_, so appending a server may
// invalidate it.
const DnsRouter::Server* DnsRouter::server(const std::string& tag) const {
  for (const auto& s : servers_)
    if (s.tag == tag) return &s;
  return nullptr;
}

std::function<Task<std::vector<asio::ip::address>>(const std::string&)> DnsRouter::resolverFor(
    const std::string& tag, DomainStrategy strategy, std::optional<ClientSubnet> subnet,
    std::chrono::milliseconds timeout, bool disableCache, std::optional<uint32_t> rewriteTtl) {
  // The tag is looked up on each call and not now, so a server may name a resolver that is listed
  // after it; an unknown tag shows up at the first lookup. The body is a coroutine that reads its
  // captures from the function object and `host` by reference, so both must live until the task
  // ends.
  return [this, tag, strategy, subnet, timeout, disableCache,
          rewriteTtl](const std::string& host) -> Task<std::vector<asio::ip::address>> {
    const Server* s = server(tag);
    if (!s) throw std::runtime_error("dns: unknown domain resolver " + tag);
    std::vector<asio::ip::address> out;
    for (uint16_t t : {rr::kA, rr::kAaaa}) {
      if ((t == rr::kA && !wantsV4(strategy)) || (t == rr::kAaaa && !wantsV6(strategy))) continue;
      Message q = makeQuery(host, t);
      // An error here reaches the caller even when the A query has already given addresses;
      // lookupAddresses() tolerates the failure of one family instead.
      auto m = co_await ask(*s, q, disableCache, rewriteTtl, subnet, timeout);
      for (auto& a : m.addresses()) out.push_back(a);
    }
    co_return out;
  };
}

// Returns an answer when none has to be fetched. Otherwise it returns nothing and leaves in `a`
// what the sending and finishAsk() need, so `a` has to be kept until the answer is settled.
std::optional<Message> DnsRouter::beginAsk(const Server& s, const Message& q0, bool disableCache,
                                           std::optional<uint32_t> rewriteTtl,
                                           std::optional<ClientSubnet> subnet, Asking& a,
                                           bool noStale, bool keyByServer) {
  // Needs a query with a question in it: plan() refuses other client queries, and the lookups
  // build theirs with makeQuery().
  const Question& qu = q0.questions.front();
  if (s.fakeip) {
    Message reply = makeReply(q0);
    // Other record types, and a name for which no address can be allocated, get a reply without
    // answers; the query is never passed on to a real server.
    if (qu.type == rr::kA || qu.type == rr::kAaaa) {
      if (auto addr = s.fakeip->allocate(canonicalName(qu.name), qu.type == rr::kAaaa))
        reply.answers.push_back(Record::fromAddress(qu.name, *addr, 1));
    }
    return reply;
  }
  // The caller's subnet wins, then the server's, then the global one.
  if (!subnet) subnet = s.clientSubnet ? s.clientSubnet : clientSubnet_;
  if (subnet) {
    // The subnet goes into a copy, so the asker's own query stays as it came for building replies
    // and the cache key.
    a.withSubnet = q0;
    setClientSubnet(a.withSubnet, *subnet);
    a.subnetAdded = true;
    // The subnet travels in an OPT record. If the asker sent none, the OPT record in the answer is
    // due to us and settleAnswer() removes it.
    a.stripOpt = std::none_of(q0.additional.begin(), q0.additional.end(),
                              [](const Record& r) { return r.type == rr::kOpt; });
  }
  a.rewriteTtl = rewriteTtl;
  a.useCache = !disableCache && !disableCache_;
  a.noStale = noStale;
  // Servers normally share cached answers; independentCache_ or keyByServer puts the server's tag
  // in front of the key. exchange() asks for that when it tries a server whose answer may be
  // rejected: under a shared key the next server's turn would find the rejected answer in the
  // cache.
  if (a.useCache) {
    // Answers for different client subnets differ, so the subnet is part of the key.
    a.key = Cache::key((independentCache_ || keyByServer ? s.tag : std::string()) +
                           (subnet ? "\t" + subnet->toString() : std::string()),
                       qu);
    // A zero window refuses expired entries for this query alone. Its answer is still stored with
    // the full optimistic window, for queries that accept stale ones.
    const auto staleFor = noStale ? std::chrono::steady_clock::duration{} : optimisticFor_;
    if (auto hit = cache_->find(a.key, disableExpire_, staleFor)) {
      // The expired answer is returned at once, and the refresh in the background serves later
      // queries.
      if (hit->stale) refresh(s, a.sent(q0), a);
      // The stored answer may carry the id of an earlier query, and a client matches replies by
      // id.
      hit->answer.id = q0.id;
      return std::move(hit->answer);
    }
  }
  return std::nullopt;
}

namespace {

// The server's answer as the client gets it, kept in `cache` when it may be (for `keepStale`
// past its expiry as well).
void settleAnswer(Cache& cache, bool stripOpt, std::optional<uint32_t> rewriteTtl, bool useCache,
                  const std::string& key, std::chrono::steady_clock::duration keepStale,
                  Message& answer) {
  // Runs before the answer is stored, so the cache holds it already stripped and with its TTLs
  // rewritten.
  if (stripOpt)
    std::erase_if(answer.additional, [](const Record& r) { return r.type == rr::kOpt; });
  // The new TTL also decides how long the answer is cached: records of 300 s rewritten to 60 are
  // kept for 60 s, and 0 prevents caching. OPT records are passed over because they use the TTL
  // field for flags and not for a lifetime.
  if (rewriteTtl)
    for (auto* sec : {&answer.answers, &answer.authority, &answer.additional})
      for (auto& r : *sec)
        if (r.type != rr::kOpt) r.ttl = *rewriteTtl;
  // Server failures and refusals may be gone at the next try, and a truncated answer lacks
  // records, so neither is kept.
  if (useCache && (answer.rcode == rcode::kNoError || answer.rcode == rcode::kNxDomain) &&
      !answer.truncated) {
    // When no TTL can be read from the answer, NXDOMAIN is kept for 30 s and an empty success is
    // not cached.
    uint32_t ttl = answer.minTtl().value_or(answer.rcode == rcode::kNxDomain ? 30 : 0);
    if (ttl > 0) cache.put(key, answer, ttl, keepStale);
  }
}

}  // namespace

// Needs the same Asking that beginAsk() filled. The asker's id can be set after storing, since
// beginAsk() sets the id again on a cache hit.
void DnsRouter::finishAsk(const Asking& a, Message& answer, uint16_t id) {
  settleAnswer(*cache_, a.stripOpt, a.rewriteTtl, a.useCache, a.key, optimisticFor_, answer);
  answer.id = id;
}

void DnsRouter::refresh(const Server& s, const Message& sent, const Asking& a) {
  // Without an executor nothing is refreshed here, and the stale answer is served until its window
  // ends.
  if (!deps_.executor) return;
  {
    // The set lets one refresh per key run at a time, however many queries hit the stale entry.
    // The block releases the lock before the coroutine is started.
    std::lock_guard lock(refreshing_->mu);
    if (!refreshing_->keys.insert(a.key).second) return;
  }
  // Owns everything it uses: the instance may close while the server is still being asked.
  asio::co_spawn(
      deps_.executor,
      [transport = s.transport, cache = cache_, refreshing = refreshing_, q = sent,
       stripOpt = a.stripOpt, rewriteTtl = a.rewriteTtl, key = a.key,
       keep = optimisticFor_]() -> Task<void> {
        try {
          Message answer = co_await transport->exchange(q);
          // Caching is on without a test because beginAsk() gets here only through a cache hit.
          settleAnswer(*cache, stripOpt, rewriteTtl, true, key, keep, answer);
        } catch (const std::exception&) {
          // The stale answer stays until its window ends; a later query asks again.
        }
        // Reached after a failed exchange too, since the error is caught above; a key left in the
        // set would block later refreshes of this entry. The lock is taken only now, so it is not
        // held across the co_await.
        std::lock_guard lock(refreshing->mu);
        refreshing->keys.erase(key);
      },
      asio::detached);
}

bool DnsRouter::bounded(std::chrono::milliseconds timeout) const {
  // A limit equal to the transport's own wait needs no second timer, hence the strict comparison.
  return limitOf(timeout) < transportTimeout_;
}

const adapter::Clock& DnsRouter::timers() const {
  return deps_.timers ? *deps_.timers : adapter::systemClock();
}

Task<Message> DnsRouter::exchangeOn(const Server& s, const Message& sent,
                                    std::chrono::milliseconds timeout) {
  // Without a shorter limit, the transport's own timeout ends the wait.
  if (!bounded(timeout)) co_return co_await s.transport->exchange(sent);
  co_return co_await exchangeWithin(s.transport, sent, limitOf(timeout), timers(), s.tag);
}

Task<Message> DnsRouter::ask(const Server& s, const Message& q0, bool disableCache,
                             std::optional<uint32_t> rewriteTtl, std::optional<ClientSubnet> subnet,
                             std::chrono::milliseconds timeout, bool noStale, bool keyByServer) {
  // Lives in the coroutine frame, so the modified query and the cache key survive the wait for the
  // server.
  Asking a;
  if (auto ready =
          beginAsk(s, q0, disableCache, rewriteTtl, std::move(subnet), a, noStale, keyByServer))
    co_return std::move(*ready);
  // A failed exchange throws past finishAsk(), so nothing is cached and the caller decides what to
  // reply.
  Message answer = co_await exchangeOn(s, a.sent(q0), timeout);
  finishAsk(a, answer, q0.id);
  co_return answer;
}

// The result has `drop` set, an `answer`, or a `target` to ask, and callers must test them in that
// order. With `from` the walk starts after a rule whose server was tried in vain.
DnsRouter::Plan DnsRouter::plan(const Message& query, QueryContext& ctx, const Resume* from) const {
  Plan p;
  // The code below and beginAsk() read the first question unchecked, so everything but a query
  // with exactly one question ends here.
  if (query.questions.size() != 1 || query.response) {
    p.answer = makeReply(query, rcode::kFormErr);
    return p;
  }
  // Read for each query, so a change of mode takes effect with the next one.
  if (deps_.clashMode) ctx.clashMode = deps_.clashMode();
  const Question& qu = query.questions.front();
  const Server* target = nullptr;
  DomainStrategy strategy = strategy_;
  // The settings in `from` were saved before the tried rule's own options were applied. If rule 2
  // set a TTL of 5 and gave no address, the walk goes on at rule 3 without that 5, but with what
  // rules 0 and 1 had set.
  if (from) {
    strategy = from->strategy;
    p.disableCache = from->disableCache, p.noStale = from->noStale;
    p.timeout = from->timeout, p.rewriteTtl = from->rewriteTtl, p.subnet = from->subnet;
  }
  for (std::size_t i = from ? from->at : 0; i < rules_.size(); ++i) {
    const auto& rule = rules_[i];
    if (!rule->match(qu, ctx, deps_.ruleSets)) continue;
    const DnsAction& a = rule->action();
    // The address condition is judged on the answer, for address queries only.
    if (rule->acceptsAnyAddress() && a.kind == DnsAction::kRoute &&
        (qu.type == rr::kA || qu.type == rr::kAaaa))
      p.resume =
          Resume{i + 1, strategy, p.disableCache, p.noStale, p.timeout, p.rewriteTtl, p.subnet};
    // Options pile up over the matching rules: a later value replaces an earlier one, while the
    // two flags can be switched on but not off again.
    if (a.strategy) strategy = *a.strategy;
    p.disableCache = p.disableCache || a.disableCache;
    p.noStale = p.noStale || a.noStale;
    // Zero means the rule sets no timeout, so an earlier rule's value stays.
    if (a.timeout.count() > 0) p.timeout = a.timeout;
    if (a.rewriteTtl) p.rewriteTtl = a.rewriteTtl;
    if (a.clientSubnet) p.subnet = a.clientSubnet;
    if (a.kind == DnsAction::kRouteOptions) continue;
    if (a.kind == DnsAction::kReject) {
      // A dropped query gets no reply at all; otherwise the client is told at once that it was
      // refused.
      if (a.drop)
        p.drop = true;
      else
        p.answer = makeReply(query, rcode::kRefused);
      return p;
    }
    if (a.kind == DnsAction::kPredefined) {
      Message reply = makeReply(query, a.rcode);
      for (auto r : a.answer) {
        // A record without a name, or with the question's name, is returned under the client's own
        // spelling of it.
        if (r.name == canonicalName(qu.name) || r.name.empty()) r.name = qu.name;
        // CNAME records fit every question type: with an A and a CNAME record configured, an AAAA
        // query gets the CNAME alone.
        if (r.type == qu.type || r.type == rr::kCname || qu.type == rr::kAny)
          reply.answers.push_back(r);
      }
      reply.authority = a.ns;
      reply.additional = a.extra;
      p.answer = std::move(reply);
      return p;
    }
    target = server(a.server);
    // The router's own lookups need addresses that can really be reached, so a rule that leads to
    // a fake address server is passed over.
    if (ctx.internal && target && target->fakeip) {
      target = nullptr;
      continue;
    }
    // A strategy set on the server itself outranks what the rules have collected.
    if (target && target->strategy != DomainStrategy::kAsIs) strategy = target->strategy;
    break;
  }
  if (!target) target = final_.empty() ? &servers_.front() : server(final_);
  // The fallback server may hand out fake addresses as well. The first server that does not takes
  // its place, and without one the lookup fails.
  if (ctx.internal && target && target->fakeip) {
    target = nullptr;
    for (const auto& s : servers_)
      if (!s.fakeip) {
        target = &s;
        break;
      }
    if (!target) {
      p.answer = makeReply(query, rcode::kServFail);
      return p;
    }
  }
  if ((qu.type == rr::kA && !wantsV4(strategy)) || (qu.type == rr::kAaaa && !wantsV6(strategy))) {
    p.answer = makeReply(query);  // the strategy leaves this family out: an empty answer
    return p;
  }
  // Set only on this path, so a plan with `drop` or `answer` has a null target.
  p.target = target;
  // The asker's own time limit and tuning (a "resolve" action's, a domain resolver's) before the
  // rules'.
  if (ctx.timeout.count() > 0) p.timeout = ctx.timeout;
  // The asker can switch caching or stale answers off but cannot undo a rule that did; the values
  // below replace the rules' values.
  p.disableCache = p.disableCache || ctx.disableCache;
  p.noStale = p.noStale || ctx.noStale;
  if (ctx.rewriteTtl) p.rewriteTtl = ctx.rewriteTtl;
  if (ctx.clientSubnet) p.subnet = ctx.clientSubnet;
  return p;
}

// Each round resumes behind the rule just tried, so the loop ends after at most one try per rule
// plus the final server.
Task<std::optional<Message>> DnsRouter::exchange(Message query, QueryContext ctx) {
  Plan p = plan(query, ctx);
  Message answer;
  for (;;) {
    if (p.drop) co_return std::nullopt;
    if (p.answer) co_return std::move(p.answer);
    if (!p.resume) {
      // No address condition is left, so this answer stands even if it is empty, and an error goes
      // to the caller.
      answer = co_await ask(*p.target, query, p.disableCache, p.rewriteTtl, p.subnet, p.timeout,
                            p.noStale);
      break;
    }
    // A failed exchange holds no address either: the rules go on.
    try {
      answer = co_await ask(*p.target, query, p.disableCache, p.rewriteTtl, p.subnet, p.timeout,
                            p.noStale, true);
      if (!answer.addresses().empty()) break;
    } catch (const std::exception&) {
    }
    const Resume from = *p.resume;
    p = plan(query, ctx, &from);
  }
  // The loop is left by `break` only after a server was asked, so p.target is set here. Fake
  // addresses are found through fakeIpDomain() and need no entry in this mapping.
  if (reverse_ && !ctx.internal && !p.target->fakeip) reverse_->record(answer);
  co_return answer;
}

Task<std::optional<std::string>> DnsRouter::exchangeWire(std::string wire, QueryContext ctx) {
  auto q = parseMessage(wire);
  if (!q) {
    // A DNS header has 12 bytes; with less there is nothing sound to reply to.
    if (wire.size() < 12) co_return std::nullopt;
    Message bad;
    // The id comes first, high byte first: 0x12 0x34 gives 0x1234. The casts keep bytes from 0x80
    // up from turning negative where char is signed.
    bad.id = static_cast<uint16_t>((uint8_t(wire[0]) << 8) | uint8_t(wire[1]));
    bad.response = true;
    bad.rcode = rcode::kFormErr;
    co_return serializeMessage(bad);
  }
  std::optional<Message> reply;
  try {
    reply = co_await exchange(*q, ctx);
  } catch (const std::exception&) {
    // A reply that reports the failure spares the client the wait for its own timeout.
    reply = makeReply(*q, rcode::kServFail);
  }
  if (!reply) co_return std::nullopt;
  try {
    co_return serializeMessage(*reply);
  } catch (const std::invalid_argument&) {
    co_return serializeMessage(makeReply(*q, rcode::kServFail));
  }
}

Task<std::vector<asio::ip::address>> DnsRouter::lookupAddresses(
    const std::string& domain, DomainStrategy strategy, const Server* via, std::string label,
    const adapter::LookupTuning& tuning) {
  // Text that does not parse counts as no subnet here, where subnetOf() would throw.
  const std::optional<ClientSubnet> subnet =
      tuning.clientSubnet.empty() ? std::nullopt : ClientSubnet::parse(tuning.clientSubnet);
  std::vector<asio::ip::address> v4, v6;
  std::string failure;
  // The families are asked one after the other, and a failure of one does not matter as long as
  // the other gives an address.
  for (uint16_t t : {rr::kA, rr::kAaaa}) {
    if ((t == rr::kA && !wantsV4(strategy)) || (t == rr::kAaaa && !wantsV6(strategy))) continue;
    try {
      // Named arguments: g++ 12 mishandles temporaries passed to a coroutine inside co_await.
      Message q = makeQuery(domain, t);
      std::optional<Message> m;
      // A named server is asked directly, past the rules. Without one the query goes through the
      // rules as an internal one, which keeps fake addresses out and leaves the reverse mapping
      // alone.
      if (via) {
        m = co_await ask(*via, q, tuning.disableCache, tuning.rewriteTtl, subnet, tuning.timeout,
                         tuning.noStale);
      } else {
        QueryContext internal;
        internal.internal = true;
        internal.timeout = tuning.timeout;
        internal.disableCache = tuning.disableCache;
        internal.rewriteTtl = tuning.rewriteTtl;
        internal.clientSubnet = subnet;
        internal.noStale = tuning.noStale;
        m = co_await exchange(q, internal);
      }
      // Empty when a rule dropped the query, which then counts as an answer without addresses.
      if (m)
        for (auto& a : m->addresses()) (a.is_v4() ? v4 : v6).push_back(a);
    } catch (const std::exception& e) {
      // Kept for the error text below; if both families fail, the second message replaces the
      // first.
      failure = e.what();
    }
  }
  std::vector<asio::ip::address> out = ordered(std::move(v4), std::move(v6), strategy);
  // An empty result is always an error for the caller, also when the servers answered properly but
  // had no address.
  if (out.empty())
    throw boost::system::system_error(asio::error::host_not_found,
                                      label + (failure.empty() ? "" : ": " + failure));
  co_return out;
}

Task<std::vector<asio::ip::address>> DnsRouter::lookup(const std::string& domain,
                                                       DomainStrategy strategy) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(domain, ec);
  // An address needs no query and is returned as it is, even if the strategy excludes its family.
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  // If the router's strategy is kAsIs too, both families are asked, IPv4 first.
  if (strategy == DomainStrategy::kAsIs) strategy = strategy_;
  std::string label = "lookup " + domain;
  // Named: g++ 12 mishandles temporaries passed to a coroutine inside co_await.
  const adapter::LookupTuning untuned;
  co_return co_await lookupAddresses(domain, strategy, nullptr, std::move(label), untuned);
}

Task<std::vector<asio::ip::address>> DnsRouter::lookupWith(const std::string& tag,
                                                           const std::string& domain,
                                                           DomainStrategy strategy,
                                                           std::chrono::milliseconds timeout) {
  adapter::LookupTuning tuning;
  tuning.timeout = timeout;
  // Awaited here and not just passed on, because `tuning` goes by reference and has to live until
  // the lookup ends.
  co_return co_await lookupTuned(tag, domain, strategy, tuning);
}

Task<std::vector<asio::ip::address>> DnsRouter::lookupTuned(const std::string& tag,
                                                            const std::string& domain,
                                                            DomainStrategy strategy,
                                                            const adapter::LookupTuning& tuning) {
  // With tuning but no tag, the lookup still goes through the rules and carries the tuning along.
  if (tag.empty() && tuning == adapter::LookupTuning{}) co_return co_await lookup(domain, strategy);
  const Server* s = tag.empty() ? nullptr : server(tag);
  // Comes before the test for a literal address, so a wrong tag is reported even when no query
  // would be needed.
  if (!tag.empty() && !s) throw std::runtime_error("dns: unknown server " + tag);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(domain, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  // The caller's strategy comes first, then the named server's, then the router's.
  if (strategy == DomainStrategy::kAsIs && s) strategy = s->strategy;
  if (strategy == DomainStrategy::kAsIs) strategy = strategy_;
  std::string label = "lookup " + domain + (s ? " via " + tag : std::string());
  co_return co_await lookupAddresses(domain, strategy, s, std::move(label), tuning);
}

Task<void> DnsRouter::serveStream(adapter::StreamPtr stream,
                                  std::optional<adapter::ProcessInfo> owner) {
  adapter::StreamReader reader(*stream);
  try {
    while (true) {
      // Each message on the stream follows its length in two bytes. The next one is read after the
      // current answer is written, so replies keep the order of the queries.
      uint16_t len = co_await reader.readU16();
      std::string q(len, '\0');
      co_await reader.readExact(q.data(), len);
      QueryContext client;
      client.protocol = "dns";
      client.process = owner;
      auto reply = co_await exchangeWire(q, client);
      if (!reply) continue;
      std::string framed;
      // The length goes out high byte first: a reply of 300 bytes starts with 0x01 0x2C.
      framed += static_cast<char>(reply->size() >> 8);
      framed += static_cast<char>(reply->size() & 0xFF);
      framed += *reply;
      co_await stream->writeAll(asio::buffer(framed));
    }
  } catch (const std::exception&) {
    // The client closed the stream or sent a broken frame.
  }
  stream->close();
}

Task<void> DnsRouter::servePackets(adapter::PacketConnPtr conn,
                                   std::optional<adapter::ProcessInfo> owner) {
  // Shared with the answers still in progress, so the connection object lives until the last of
  // them is done.
  std::shared_ptr<adapter::PacketConn> shared(std::move(conn));
  // Holds the largest length a UDP datagram can state. The buffer is reused for the next read, so
  // each query takes its own copy of its bytes.
  std::string buf(65535, '\0');
  try {
    while (true) {
      adapter::Socksaddr from;
      std::size_t n = co_await shared->readFrom(asio::buffer(buf), from);
      // Each query is answered on its own, so a slow upstream does not hold the others.
      asio::co_spawn(
          shared->executor(),
          [this, shared, from, owner, q = buf.substr(0, n)]() -> Task<void> {
            // An error in one answer ends that query alone; the read loop carries on.
            try {
              QueryContext client;
              client.protocol = "dns";
              client.process = owner;
              auto reply = co_await exchangeWire(q, client);
              if (reply) {
                // An answer fetched over TCP may be more than the client takes in a datagram.
                std::string fit = fitForUdp(q, std::move(*reply));
                co_await shared->writeTo(asio::buffer(fit), from);
              }
            } catch (const std::exception&) {
            }
          },
          asio::detached);
    }
  } catch (const std::exception&) {
  }
  shared->close();
}

namespace {

// An answer on its way to a datagram client: serialized, and cut to what the client takes.
void sendAnswer(const Message& query, const Message& answer, const adapter::DatagramPeer& peer) {
  std::string wire;
  try {
    wire = serializeMessage(answer);
  } catch (const std::invalid_argument&) {
    wire = serializeMessage(makeReply(query, rcode::kServFail));
  }
  // An answer fetched over TCP may be more than the client takes in a datagram.
  peer.send(fitForUdp(query, std::move(wire)));
}

}  // namespace

// A client datagram waiting for its server's answer.
struct DnsRouter::DatagramQuery final : PendingQuery {
  DatagramQuery(DnsRouter& router, Message q, const adapter::DatagramPeer& peer)
      : router(router), query_(std::move(q)), peer(peer) {}
  // Gives the version to be sent, which is ready only after beginAsk() has filled `asking`.
  const Message& query() const override { return asking.sent(query_); }
  // A null answer means the exchange failed. finishDatagram() keeps exceptions in, as noexcept
  // requires.
  void complete(Message* answer, const std::string&) noexcept override {
    router.finishDatagram(*this, answer);
  }
  DnsRouter& router;
  Message query_;
  // Filled by beginAsk() and read again by finishAsk(), so it stays with the query during the
  // wait.
  Asking asking;
  const Server* target = nullptr;
  bool record = false;  // the answer goes into the reverse mapping
  adapter::DatagramPeer peer;
};

void DnsRouter::finishDatagram(DatagramQuery& q, Message* answer) noexcept {
  try {
    if (!answer) {
      sendAnswer(q.query_, makeReply(q.query_, rcode::kServFail), q.peer);
      return;
    }
    // Goes first, so the mapping and the client both get the answer with its final TTLs and the
    // client's id.
    finishAsk(q.asking, *answer, q.query_.id);
    // `record` is set only when reverse_ exists, so the pointer needs no test.
    if (q.record) reverse_->record(*answer);
    sendAnswer(q.query_, *answer, q.peer);
  } catch (const std::exception&) {
    // Out of memory: the client asks again.
  }
}

void DnsRouter::answerDatagram(std::string_view wire, const adapter::DatagramPeer& peer,
                               const std::optional<adapter::ProcessInfo>& owner,
                               const asio::any_io_executor& ex) {
  auto q = parseMessage(wire);
  if (!q) {
    if (wire.size() < 12) return;
    Message bad;
    bad.id = static_cast<uint16_t>((uint8_t(wire[0]) << 8) | uint8_t(wire[1]));
    bad.response = true;
    bad.rcode = rcode::kFormErr;
    peer.send(serializeMessage(bad));
    return;
  }
  std::unique_ptr<DatagramQuery> pending;
  // Follows the query when it is moved into `pending`, so the error path below can still build a
  // reply from it.
  const Message* current = &*q;
  std::chrono::milliseconds timeout{};
  try {
    QueryContext ctx;
    ctx.protocol = "dns";
    ctx.process = owner;
    Plan p = plan(*q, ctx);
    if (p.drop) return;
    if (p.answer) {
      sendAnswer(*q, *p.answer, peer);
      return;
    }
    // A callback delivers one server's answer and cannot resume the rules. exchange() therefore
    // plans again from the first rule.
    if (p.resume) {
      // The rules may go on after the server's answer: the whole exchange in one coroutine.
      asio::co_spawn(
          ex,
          [this, query = std::move(*q), ctx, peer]() -> Task<void> {
            std::optional<Message> answer;
            try {
              answer = co_await exchange(query, ctx);
              if (!answer) co_return;
            } catch (const std::exception&) {
              answer = makeReply(query, rcode::kServFail);
            }
            try {
              sendAnswer(query, *answer, peer);
            } catch (const std::exception&) {
            }
          },
          asio::detached);
      return;
    }
    // Built before beginAsk() because `asking` and the query have to stay together until the
    // answer arrives.
    pending = std::make_unique<DatagramQuery>(*this, std::move(*q), peer);
    current = &pending->query_;
    pending->target = p.target;
    pending->record = reverse_ && !p.target->fakeip;
    timeout = p.timeout;
    if (auto ready = beginAsk(*p.target, pending->query_, p.disableCache, p.rewriteTtl, p.subnet,
                              pending->asking, p.noStale)) {
      if (pending->record) reverse_->record(*ready);
      sendAnswer(pending->query_, *ready, peer);
      return;
    }
  } catch (const std::exception&) {
    // Failures up to this point are reported to the client; if even that reply cannot be sent, the
    // query is given up.
    try {
      sendAnswer(*current, makeReply(*current, rcode::kServFail), peer);
    } catch (const std::exception&) {
    }
    return;
  }
  // Taken before `pending` is emptied by the move below. It refers to the entry in servers_, not
  // to the pending query.
  const Server& target = *pending->target;
  {
    std::unique_ptr<PendingQuery> started = std::move(pending);
    // A query with a time limit of its own waits in a coroutine that keeps it.
    const bool limited = bounded(timeout);
    // A query with a shorter limit never reaches start(). When start() returns false it must have
    // left `started` in place, since the coroutine below takes it over.
    if (!limited && target.transport->start(started, ex)) return;
    // A transport without callbacks: one coroutine for this query.
    asio::co_spawn(
        ex,
        [transport = target.transport, q = std::shared_ptr<PendingQuery>(std::move(started)),
         limited, limit = limitOf(timeout), clock = &timers(), tag = target.tag]() -> Task<void> {
          std::optional<Message> answer;
          try {
            if (limited)
              answer = co_await exchangeWithin(transport, q->query(), limit, *clock, tag);
            else
              answer = co_await transport->exchange(q->query());
          } catch (const std::exception&) {
          }
          // Outside the try block, so it runs after success and failure alike; a null answer makes
          // finishDatagram() reply with a server failure.
          q->complete(answer ? &*answer : nullptr, {});
        },
        asio::detached);
  }
}

std::optional<std::string> DnsRouter::reverseDomain(const asio::ip::address& a) const {
  if (!reverse_) return std::nullopt;
  return reverse_->lookup(a);
}

void DnsRouter::close() noexcept {
  // Entries without a transport are skipped; a fake address server is answered in beginAsk() and
  // needs none.
  for (auto& s : servers_)
    if (s.transport) s.transport->close();
}

std::optional<std::string> DnsRouter::fakeIpDomain(const asio::ip::address& a) const {
  // Several servers may hand out fake addresses; the first one in configuration order that knows
  // the address decides.
  for (const auto& s : servers_)
    if (s.fakeip)
      if (auto d = s.fakeip->lookup(a)) return d;
  return std::nullopt;
}

}  // namespace engine::dns
