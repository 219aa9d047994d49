/*
 * Decides where a TCP connection or UDP flow goes and carries its bytes there. Both kinds pass
 * through decide, which walks the rules in order over the Metadata; sniffing, name resolution and
 * program look-ups update that Metadata on the way, so later rules see what earlier ones found.
 * The outcome is an outbound to dial, a refusal or a hand-over to the DNS handler. For TCP,
 * connect does this work and returns a Connected for relayConnected, or null when nothing is left
 * to relay. A UDP flow is routed once, by its first datagram. Sniffers and the DNS handler are set
 * without a lock, so they belong before the first connection, while the mutex lets the Clash mode
 * change during routing.
 */
#include "engine/exec/coro_warnings.h"
#include "engine/route/router.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/exec/async.h"
#include "engine/route/first_read_stream.h"
#include "engine/route/relay_packets.h"
#include "engine/wire/stream_reader.h"

namespace engine::route {

namespace asio = boost::asio;
using adapter::Metadata;
using adapter::Task;

namespace {

// Gives the common start of the log lines, for example "inbound/mixed[in] tcp " followed by source
// -> destination. Any network other than kTcp is written as udp.
std::string describe(adapter::Network network, const std::string& inboundType,
                     const std::string& inbound, const adapter::Socksaddr& source,
                     const adapter::Socksaddr& destination) {
  return "inbound/" + inboundType + "[" + inbound + "] " +
         (network == adapter::Network::kTcp ? "tcp " : "udp ") + source.toString() + " -> " +
         destination.toString();
}

std::string describe(const Metadata& m) {
  return describe(m.network, m.inboundType, m.inbound, m.source, m.destination);
}

std::string describe(const TrackedConnection& c) {
  return describe(c.network(), c.inboundType(), c.inbound(), c.source(), c.destination());
}

// Needs a non-null pointer, since std::rethrow_exception has undefined behaviour on null; connect
// calls it only once `failure` is set.
std::string errorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

constexpr std::chrono::milliseconds kHelloWait{300};

// Runs on the router's look-up thread.
Task<std::optional<adapter::ProcessInfo>> findOwner(
    std::shared_ptr<const adapter::ProcessFinder> finder, adapter::Network network,
    adapter::Socksaddr source) {
  // The finder, network and source are parameters by value, so the coroutine frame owns them while
  // the look-up runs on the other thread.
  co_return finder->find(network, source);
}

// Streams a connection's interrupt closes, shared between the relay and the tracker entry.
struct StreamPair {
  adapter::StreamPtr client, remote;
  // Either half may be null: `remote` until the dial succeeds, `client` once it has been moved to
  // the DNS side.
  void closeAll() noexcept {
    if (client) client->close();
    if (remote) remote->close();
  }
};

// The same for a UDP flow's two connections.
struct PacketPair {
  adapter::PacketConnPtr client, remote;
  void closeAll() noexcept {
    if (client) client->close();
    if (remote) remote->close();
  }
};

// A flow's connection that gives its first datagram, already read by the router, once more
// before the ones still to come.
class FirstDatagramReplay final : public adapter::PacketConn {
 public:
  FirstDatagramReplay(adapter::PacketConnPtr inner, std::string first, adapter::Socksaddr from)
      : inner_(std::move(inner)), first_(std::move(first)), from_(std::move(from)) {}
  asio::any_io_executor executor() override { return inner_->executor(); }
  Task<std::size_t> readFrom(asio::mutable_buffer b, adapter::Socksaddr& from) override {
    // Only the first read is answered from memory; later ones go to the inner connection. With a
    // 40-byte first datagram and a 1500-byte buffer it returns 40. A smaller buffer gets just the
    // part that fits, and the rest is not given by the next read, so datagram boundaries hold.
    if (!replayed_) {
      replayed_ = true;
      const std::size_t k = std::min(b.size(), first_.size());
      std::memcpy(b.data(), first_.data(), k);
      from = from_;
      co_return k;
    }
    co_return co_await inner_->readFrom(b, from);
  }
  Task<void> writeTo(asio::const_buffer b, const adapter::Socksaddr& to) override {
    co_await inner_->writeTo(b, to);
  }
  void close() noexcept override { inner_->close(); }

 private:
  adapter::PacketConnPtr inner_;
  std::string first_;
  adapter::Socksaddr from_;
  bool replayed_ = false;
};

// A flow the rules sent to the DNS side: its inbound's connection feeds the queries to `dns`
// itself when it can; otherwise the DNS side serves the flow, reading its first query again.
// `owner` (the program and user of the client, when asked for) goes with every query.
Task<void> serveDnsFlow(adapter::DnsHandler& dns, adapter::PacketConnPtr client, std::string first,
                        const adapter::Socksaddr& from, std::optional<adapter::ProcessInfo> owner) {
  // The datagram and the owner are still intact here because they are moved only on the second
  // path, which needs them if the hand-over is declined.
  if (client->handOverToDns(dns, first, owner)) co_return;
  co_await dns.servePackets(
      std::make_unique<FirstDatagramReplay>(std::move(client), std::move(first), from),
      std::move(owner));
}

}  // namespace

// The pool is passed to MemoryReturn::create, and members are initialized in the order the class
// declares them, so pool_ has to stay declared before memoryReturn_.
Router::Router(RouterSettings settings, RouterDeps deps)
    : settings_(std::move(settings)),
      deps_(std::move(deps)),
      pool_(BufferPool::create(deps_.limits.relayBufferSize, deps_.limits.relayPoolKeep,
                               deps_.limits.relayPipeSize)),
      memoryReturn_(MemoryReturn::create({deps_.clock, pool_, nullptr})) {
  // The look-up thread exists only if some rule asks for the client's program and a finder is
  // there. Without it findProcess returns at once and m.process is left as it was.
  const bool ownerAsked = std::any_of(settings_.rules.begin(), settings_.rules.end(),
                                      [](const auto& r) { return r->needsProcess(); });
  if (ownerAsked && deps_.processFinder) lookups_ = std::make_unique<asio::thread_pool>(1);
}

void Router::setDnsHandler(adapter::DnsHandler* handler) {
  dns_ = handler;
  // The DNS handler may need the program even when no rule does, so the thread may have to be
  // started here. The test of lookups_ keeps one already started by the constructor.
  if (dns_ && dns_->needsProcess() && deps_.processFinder && !lookups_) {
    lookups_ = std::make_unique<asio::thread_pool>(1);
  }
}

void Router::close() {
  memoryReturn_->stop();
  // stop() drops look-ups still queued, and join() then waits for the one that is running, so this
  // call can block for as long as a single find takes.
  if (lookups_) {
    lookups_->stop();
    lookups_->join();
  }
}

Task<void> Router::findProcess(Metadata& m) {
  // Set before the search and kept whatever its result, so that a connection is looked up at most
  // once, even if several rules and the DNS handler want the program.
  m.processSearched = true;
  if (!lookups_) co_return;
  // When the source is that of the control connection, the socket to find is a TCP one although
  // the flow itself is UDP.
  const adapter::Network network = m.sourceIsControlConnection ? adapter::Network::kTcp : m.network;
  auto finder = deps_.processFinder;
  const adapter::Socksaddr source = m.source;
  try {
    // The search runs on the pool's thread, while this coroutine resumes on its own executor, so
    // `m` is never touched from the look-up thread. A std::exception is logged at debug level and
    // routing goes on without a program.
    m.process = co_await asio::co_spawn(lookups_->get_executor(),
                                        findOwner(finder, network, source), asio::use_awaitable);
  } catch (const std::exception& e) {
    if (deps_.logger->enabled(log::Level::kDebug))
      deps_.logger->debug("route: find the program of " + source.toString() + ": " + e.what());
  }
}

Task<void> Router::readHello(adapter::StreamPtr& client, std::string& head) {
  // A non-empty head means a sniffer already took the first bytes. Otherwise the client is wrapped
  // so that waiting for them can time out; the wrapper stays in `client` until relayConnected
  // takes it off.
  if (head.empty()) {
    auto first = std::make_unique<FirstReadStream>(std::move(client), *deps_.clock);
    auto* wrapped = first.get();
    client = std::move(first);
    // As long as a sniff waits: a client that speaks first has spoken by then.
    const std::chrono::milliseconds wait = kHelloWait;
    if (auto bytes = co_await wrapped->firstBytes(wait)) head = std::move(*bytes);
  }
  std::string more(16 * 1024 + 5, '\0');
  // Each read is limited to what is still missing, so bytes beyond that stay in the stream for the
  // relay. The count has to fit in `more`, which holds 16389 bytes. If the client closes early,
  // the loop ends with what has arrived.
  while (std::size_t missing = helloBytesMissing(head)) {
    std::size_t n = co_await client->readSome(asio::buffer(more.data(), missing));
    if (n == 0) break;
    head.append(more.data(), n);
  }
}

void Router::setClashMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  clashMode_ = mode;
}

// Returns a copy made under the lock, so a caller never reads the string while setClashMode
// changes it.
std::string Router::clashMode() const {
  std::lock_guard lock(mu_);
  return clashMode_;
}

void Router::addSniffer(const std::string& name, std::shared_ptr<Sniffer> sniffer) {
  // The order of registration is the order of trial in runSniffers, where the first sniffer to
  // succeed ends the search.
  sniffers_.emplace_back(name, std::move(sniffer));
}

// Tags come in rule order, and one that several rules use appears once for each of them.
std::vector<std::string> Router::ruleSetTags() const {
  std::vector<std::string> out;
  for (const auto& r : settings_.rules)
    for (auto& t : r->ruleSetTags()) out.push_back(t);
  return out;
}

std::vector<std::string> Router::chainOf(const std::string& tag) const {
  std::vector<std::string> chain{tag};
  auto ob = deps_.findOutbound(tag);
  // Follows groups through their current choice: if "auto" is a group now using "a", a plain
  // outbound, the result is auto, a. The depth limit ends the walk when groups refer to each other
  // in a circle, so the chain has at most nine tags. A choice that cannot be found is still listed
  // last.
  for (int depth = 0; ob && depth < 8; ++depth) {
    auto* group = dynamic_cast<adapter::OutboundGroup*>(ob.get());
    if (!group) break;
    std::string next = group->now();
    if (next.empty()) break;
    chain.push_back(next);
    ob = deps_.findOutbound(next);
  }
  return chain;
}

void Router::applyOverrides(const RuleAction& a, Metadata& m) const {
  // Replacing the address builds a new destination, so the old port is carried over first; a port
  // override then has the last word.
  if (a.overrideAddress) {
    auto port = m.destination.port;
    m.destination = adapter::Socksaddr::fromHostPort(*a.overrideAddress, port);
  }
  if (a.overridePort) m.destination.port = *a.overridePort;
}

void Router::refuseLoop(const Metadata& m) const {
  // A destination without a name and without an address (0.0.0.0, as a UDP socket listening on
  // every address gives its own) is the machine itself.
  const adapter::Socksaddr& d = m.destination;
  // A destination known only by name has no address to compare, so it passes. Once a resolve
  // action has filled in the address, it is checked even though the name is still there.
  if (!deps_.ownListeners || (!d.hasAddr() && !d.domain.empty())) return;
  if (deps_.ownListeners->reaches(m.network, d.addr, d.port))
    throw std::runtime_error(
        "refused: " + m.destination.toString() +
        " is a listening address of this instance (the connection would loop)");
}

void Router::runSniffers(const RuleAction& a, std::string_view head, Metadata& m) const {
  for (const auto& [name, sniffer] : sniffers_) {
    // An empty list in the action means that every registered sniffer may try.
    if (!a.sniffers.empty() &&
        std::find(a.sniffers.begin(), a.sniffers.end(), name) == a.sniffers.end())
      continue;
    if (sniffer->sniff(head, m)) break;
  }
}

Task<void> Router::sniffStep(const RuleAction& a, Metadata& m, adapter::StreamPtr* client,
                             std::string* sniffed, adapter::ConnectReply* reply, bool& sniffTried) {
  // Sniffers read the client's first bytes, which are kept for the outbound. A client of a
  // CONNECT-style handshake sends nothing before its reply, so the reply goes first; a client
  // that stays silent (the server speaks first) is routed unsniffed once the time is up.
  if (client && *client && sniffed && sniffed->empty() && !sniffTried && !sniffers_.empty() &&
      m.network == adapter::Network::kTcp) {
    // Marks the TCP attempt as used, even if the client stays silent, so later sniff actions do
    // not wait for the timeout again.
    sniffTried = true;
    if (reply && *reply) {
      // Emptying the caller's reply tells connect that it has been sent. From here on a failed
      // dial can no longer be reported through it; the client just sees its connection closed.
      auto sendReply = std::exchange(*reply, nullptr);
      co_await sendReply(**client, nullptr);
    }
    // The wrapper replaces the caller's stream and stays there after a timeout too.
    auto first = std::make_unique<FirstReadStream>(std::move(*client), *deps_.clock);
    auto* wrapped = first.get();
    *client = std::move(first);
    auto bytes = co_await wrapped->firstBytes(a.sniffTimeout);
    if (bytes) {
      *sniffed = std::move(*bytes);
      runSniffers(a, *sniffed, m);
    }
  } else if (!client && sniffed && !sniffed->empty() && m.network == adapter::Network::kUdp) {
    runSniffers(a, *sniffed, m);  // a UDP flow: `sniffed` holds its first datagram
  }
}

Task<void> Router::resolveDestination(Metadata& m, adapter::DomainStrategy strategy,
                                      const std::string& server,
                                      const adapter::LookupTuning& tuning) {
  if (!m.destination.isDomain() || !deps_.resolver) co_return;
  auto addrs = co_await deps_.resolver->lookupTuned(server, m.destination.domain, strategy, tuning);
  // Only the first address is used and the name is kept beside it, so rules on either can match.
  // With no result the destination stays as it was.
  if (!addrs.empty()) m.destination.addr = addrs.front();
}

Task<Router::Decision> Router::decide(Metadata& m, adapter::StreamPtr* client, std::string* sniffed,
                                      adapter::ConnectReply* reply) {
  // The mode is read once here, so a change made while this decision waits for a sniff or a
  // look-up affects later decisions only.
  MatchContext ctx{ruleSets_, clashMode()};
  Decision d;
  bool sniffTried = false;
  // Here the name takes the place of the address, which is cleared, whereas the reverse look-up
  // below keeps the address and adds a name. The second step is skipped once the first has found a
  // name.
  if (deps_.fakeIpDomain && m.destination.hasAddr() && m.destination.domain.empty())
    if (auto domain = deps_.fakeIpDomain(m.destination.addr)) {
      m.destination.domain = *domain;
      m.destination.addr = boost::asio::ip::address();
    }
  if (deps_.reverseDomain && m.destination.hasAddr() && m.destination.domain.empty())
    if (auto domain = deps_.reverseDomain(m.destination.addr)) m.destination.domain = *domain;
  if (m.sniff) {
    // The inbound's own "sniff" runs before the rules, as a leading sniff action would.
    RuleAction inboundSniff;
    inboundSniff.kind = ActionKind::kSniff;
    if (m.sniffTimeout.count() > 0) inboundSniff.sniffTimeout = m.sniffTimeout;
    co_await sniffStep(inboundSniff, m, client, sniffed, reply, sniffTried);
    if (m.sniffOverrideDestination && !m.sniffedHost.empty()) {
      m.destination.domain = m.sniffedHost;
      m.destination.addr = boost::asio::ip::address();
    }
  }
  if (m.resolveStrategy != option::DomainStrategy::AsIs) {
    // Named: g++ 12 mishandles temporaries passed to a coroutine inside co_await.
    const std::string anyServer;
    const adapter::LookupTuning untuned;
    co_await resolveDestination(m, adapter::fromOption(m.resolveStrategy), anyServer, untuned);
  }
  // Split options add up over the matching rules: a route-options rule asking for tlsFragment and
  // a later route rule asking for tlsRecordFragment give both. For the delay, the last rule that
  // sets one wins.
  const auto takeSplit = [&d](const RuleAction& a) {
    d.helloSplit.segments = d.helloSplit.segments || a.tlsFragment;
    d.helloSplit.records = d.helloSplit.records || a.tlsRecordFragment;
    if (a.tlsFragmentFallbackDelay) d.helloSplit.fallbackDelay = *a.tlsFragmentFallbackDelay;
  };
  for (const auto& rule : settings_.rules) {
    // The program is searched only when the walk reaches a rule that needs it, so connections
    // settled by earlier rules do not pay for the look-up.
    if (!m.processSearched && rule->needsProcess()) co_await findProcess(m);
    if (!rule->match(m, ctx)) continue;
    const RuleAction& a = rule->action();
    // Route, reject and hijack-dns end the walk. The other kinds change `m` or `d`, and their
    // break leaves only the switch, so the next rule is tried against the updated metadata.
    switch (a.kind) {
      case ActionKind::kRoute:
        applyOverrides(a, m);
        takeSplit(a);
        d.outbound = deps_.findOutbound(a.outbound);
        if (!d.outbound) throw std::runtime_error("outbound not found: " + a.outbound);
        d.rule = rule.get();
        co_return d;
      case ActionKind::kReject:
        d.kind = Decision::kReject;
        d.rule = rule.get();
        co_return d;
      case ActionKind::kHijackDns:
        d.kind = Decision::kDns;
        d.rule = rule.get();
        co_return d;
      case ActionKind::kRouteOptions:
        applyOverrides(a, m);
        takeSplit(a);
        break;
      case ActionKind::kResolve:
        co_await resolveDestination(m, a.strategy, a.server, a.resolveTuning);
        break;
      case ActionKind::kSniff:
        co_await sniffStep(a, m, client, sniffed, reply, sniffTried);
        break;
    }
  }
  // Reached when no rule ended the walk; d.rule is not set on this path, which is why callers test
  // it before taking its text.
  d.outbound = settings_.finalOutbound.empty() ? deps_.firstOutbound()
                                               : deps_.findOutbound(settings_.finalOutbound);
  if (!d.outbound) throw std::runtime_error("no outbound to route to");
  co_return d;
}

Task<std::string> Router::decideTag(Metadata metadata) {
  // With no client and no first bytes the sniff steps do nothing, but rules may still resolve
  // names or look up the program. Overrides change only this call's copy of the metadata.
  Decision d = co_await decide(metadata, nullptr, nullptr, nullptr);
  if (d.kind == Decision::kReject) co_return "reject";
  if (d.kind == Decision::kDns) co_return "hijack-dns";
  co_return d.outbound->tag();
}

Task<void> Router::routeConnection(adapter::StreamPtr stream, Metadata metadata) {
  return routeConnection(std::move(stream), std::move(metadata), nullptr);
}

// What the relay of a connected connection needs; the rest of the routing (the metadata, the
// decision, the reply) is gone by then, with the coroutine frame that held it.
struct Router::Connected {
  asio::any_io_executor ex;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<StreamPair> pair;
  std::shared_ptr<ConnectionTracker> tracker;
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<MemoryReturn> memory;
  std::shared_ptr<TrackedConnection> tracked;
  std::string head;  // bytes a sniffer read, still to go to the remote
  HelloSplit helloSplit;
};

// Routing and relaying run in two coroutines, the first over before the second starts, so that
// a connection that relays for hours (or sits idle) keeps only the relay's small frame.
Task<void> Router::routeConnection(adapter::StreamPtr stream, Metadata m,
                                   adapter::ConnectReply reply) {
  return relayConnected(connect(std::move(stream), std::move(m), std::move(reply)));
}

Task<void> Router::relayConnected(Task<std::unique_ptr<Connected>> connecting) {
  std::unique_ptr<Connected> c = co_await std::move(connecting);
  // Null means that connect has finished the connection itself, either by serving it as DNS or by
  // failing and closing it.
  if (!c) co_return;
  TrackedConnection& t = *c->tracked;
  // The callbacks hold bare pointers into `c`, which lives in this frame until the relay is over.
  RelayCallbacks cb{[tr = c->tracker.get(), &t](std::size_t n) { tr->addUpload(t, n); },
                    [tr = c->tracker.get(), &t](std::size_t n) { tr->addDownload(t, n); }};
  auto& pair = *c->pair;
  try {
    // Without splitting, the head is only what a sniffer read, possibly nothing, and the relay
    // takes the rest. With splitting, the hello is gathered first so that it can be split as a
    // whole.
    if (c->helloSplit.any()) co_await readHello(pair.client, c->head);
    if (!c->head.empty()) {
      // These bytes do not pass through relay, so they are counted here.
      cb.uploaded(c->head.size());
      co_await writeClientHello(*pair.remote, c->head, c->helloSplit, *deps_.clock);
      // Clearing alone would keep the string's storage for the life of the relay, so the request
      // to shrink follows.
      c->head.clear();
      c->head.shrink_to_fit();
    }
    // A client read for sniffing relays as the stream it wraps once the sniffed bytes are on
    // their way: between two sockets that is the relay without buffers or coroutines of its own.
    while (auto* first = dynamic_cast<FirstReadStream*>(pair.client.get())) {
      adapter::StreamPtr inner = co_await first->release();
      if (!inner) break;
      pair.client = std::move(inner);
    }
    co_await relay(*pair.client, *pair.remote, *c->pool, cb);
  } catch (const std::exception& e) {
    if (c->logger->enabled(log::Level::kDebug)) c->logger->debug(describe(t) + ": " + e.what());
  }
  // Reached after a normal end and after a logged error alike, so both streams are closed before
  // the end is reported to `memory`.
  pair.closeAll();
  c->memory->connectionEnded(c->ex);
}

Task<std::unique_ptr<Router::Connected>> Router::connect(adapter::StreamPtr stream, Metadata m,
                                                         adapter::ConnectReply reply) {
  auto ex = co_await asio::this_coro::executor;
  auto logger = deps_.logger;
  auto pair = std::make_shared<StreamPair>();
  pair->client = std::move(stream);
  std::string head;  // bytes a sniffer read before the outbound was chosen
  std::exception_ptr failure;
  Decision d;
  try {
    d = co_await decide(m, &pair->client, &head, &reply);
    if (d.kind == Decision::kOutbound && d.outbound->type() == "dns") d.kind = Decision::kDns;
    if (d.kind == Decision::kReject) throw std::runtime_error("rejected by rule");
    if (d.kind == Decision::kOutbound) refuseLoop(m);
  } catch (...) {
    // The exception is stored because a coroutine cannot co_await inside a catch handler, and the
    // failure still has to be sent through `reply` below.
    failure = std::current_exception();
  }
  if (!failure && d.kind == Decision::kDns) {
    if (!dns_) {
      failure = std::make_exception_ptr(std::runtime_error("DNS router not available"));
    } else {
      // The reply is already empty if sniffing sent it. It has to go before the DNS service reads,
      // as a client of such a handshake waits for it before sending a query.
      if (reply) co_await reply(*pair->client, nullptr);
      if (dns_->needsProcess() && !m.processSearched) co_await findProcess(m);
      // Bytes taken by a sniffer are put back in front of the stream, so the DNS side reads the
      // query from its start.
      co_await dns_->serveStream(adapter::withPrefix(std::move(head), std::move(pair->client)),
                                 m.process);
      co_return nullptr;
    }
  }
  std::vector<std::string> chain;
  if (!failure) {
    m.outbound = d.outbound->tag();
    if (d.rule) m.rule = d.rule->text();
    chain = chainOf(m.outbound);
    try {
      pair->remote = co_await d.outbound->dialTcp(m.destination, m);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    logger->error(describe(m) + ": " + errorText(failure));
    if (reply) {
      try {
        // An error while reporting the failure is ignored, as the connection is closed next in
        // either case.
        co_await reply(*pair->client, failure);
      } catch (...) {
      }
    }
    pair->closeAll();
    co_return nullptr;
  }
  if (logger->enabled(log::Level::kInfo)) {
    logger->info(describe(m) + " via outbound/" + d.outbound->type() + "[" + m.outbound + "]");
  }
  // Success is reported only once the remote is connected, unless a sniff had to send the reply
  // earlier.
  if (reply) {
    try {
      co_await reply(*pair->client, nullptr);
    } catch (const std::exception& e) {
      if (logger->enabled(log::Level::kDebug)) logger->debug(describe(m) + ": reply: " + e.what());
      pair->closeAll();
      co_return nullptr;
    }
  }
  // The connection holds the tracker and the buffer pool itself: its frame may be destroyed after
  // the router (an I/O context that outlives the instance destroys what was still suspended).
  auto c = std::make_unique<Connected>();
  c->ex = ex;
  c->logger = logger;
  c->pair = pair;
  c->tracker = deps_.tracker;
  c->pool = pool_;
  c->memory = memoryReturn_;
  c->head = std::move(head);
  c->helloSplit = d.helloSplit;
  // The tracker entry holds only a weak reference, so it does not keep the streams alive, and an
  // interrupt after the end does nothing. The close is posted to the connection's executor instead
  // of running in the thread that interrupts.
  std::weak_ptr<StreamPair> weak = pair;
  c->tracked = c->tracker->add(m, chain, [weak, ex] {
    asio::post(ex, [weak] {
      if (auto p = weak.lock()) p->closeAll();
    });
  });
  co_return c;
}

Task<void> Router::routePacketConnection(adapter::PacketConnPtr conn, Metadata m) {
  auto ex = co_await asio::this_coro::executor;
  auto logger = deps_.logger;
  auto pair = std::make_shared<PacketPair>();
  pair->client = std::move(conn);
  std::string first(deps_.limits.udpBufferSize, '\0');
  adapter::Socksaddr dest;
  try {
    // The destination is known only from a datagram, so one is read before routing. If that read
    // fails there is nothing to route, and the flow ends without a log line.
    first.resize(co_await pair->client->readFrom(asio::buffer(first), dest));
  } catch (...) {
    pair->closeAll();
    co_return;
  }
  m.network = adapter::Network::kUdp;
  m.destination = dest;
  Decision d;
  try {
    // The sniffers work on a copy; `first` is still needed for the DNS side or the remote.
    std::string sniffed = first;
    d = co_await decide(m, nullptr, &sniffed, nullptr);
    if (d.kind == Decision::kOutbound && d.outbound->type() == "dns") d.kind = Decision::kDns;
    if (d.kind == Decision::kReject) throw std::runtime_error("rejected by rule");
    if (d.kind == Decision::kDns) {
      if (!dns_) throw std::runtime_error("DNS router not available");
      if (dns_->needsProcess() && !m.processSearched) co_await findProcess(m);
      // The DNS side gets `dest`, the address the datagram came with, whereas an outbound gets
      // m.destination, which the rules may have changed.
      co_await serveDnsFlow(*dns_, std::move(pair->client), std::move(first), dest, m.process);
      co_return;
    }
    refuseLoop(m);
    m.outbound = d.outbound->tag();
    if (d.rule) m.rule = d.rule->text();
    pair->remote = co_await d.outbound->listenPacket(m.destination, m);
  } catch (const std::exception& e) {
    logger->error(describe(m) + ": " + e.what());
    pair->closeAll();
    co_return;
  }
  if (logger->enabled(log::Level::kInfo)) {
    logger->info(describe(m) + " via outbound/" + d.outbound->type() + "[" + m.outbound + "]");
  }
  auto tracker = deps_.tracker;  // held by the flow, as for TCP connections
  std::weak_ptr<PacketPair> weak = pair;
  auto tracked = tracker->add(m, chainOf(m.outbound), [weak, ex] {
    asio::post(ex, [weak] {
      if (auto p = weak.lock()) p->closeAll();
    });
  });
  // The bare pointers stay valid because `tracker` and `tracked` are locals of this frame and
  // outlive the relay.
  RelayCallbacks cb{
      [t = tracker.get(), c = tracked.get()](std::size_t n) { t->addUpload(*c, n); },
      [t = tracker.get(), c = tracked.get()](std::size_t n) { t->addDownload(*c, n); }};
  const PacketRelaySettings settings{.bufferSize = deps_.limits.udpBufferSize,
                                     .idleTimeout = deps_.limits.udpIdleTimeout,
                                     .clock = deps_.clock};
  try {
    // The first datagram was read before the relay existed, so it is counted and sent here, ahead
    // of those relayPackets will read.
    cb.uploaded(first.size());
    co_await pair->remote->writeTo(asio::buffer(first), m.destination);
    co_await relayPackets(*pair->client, *pair->remote, settings, cb);
  } catch (...) {
  }
  pair->closeAll();
}

}  // namespace engine::route
