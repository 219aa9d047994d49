#include "engine/adapter/coro_warnings.h"
#include "engine/route/router.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/async.h"
#include "engine/route/first_read_stream.h"
#include "engine/adapter/stream_reader.h"

namespace engine::route {

namespace asio = boost::asio;
using adapter::Metadata;
using adapter::Task;

namespace {

std::string describe(const Metadata& m) {
  return "inbound/" + m.inboundType + "[" + m.inbound + "] " +
         (m.network == adapter::Network::kTcp ? "tcp " : "udp ") + m.source.toString() + " -> " +
         m.destination.toString();
}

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
  co_return finder->find(network, source);
}

// Streams a connection's interrupt closes, shared between the relay and the tracker entry.
struct StreamPair {
  adapter::StreamPtr client, remote;
  void closeAll() noexcept {
    if (client) client->close();
    if (remote) remote->close();
  }
};

}  // namespace

Router::Router(RouterSettings settings, RouterDeps deps)
    : settings_(std::move(settings)),
      deps_(std::move(deps)),
      pool_(BufferPool::create(deps_.limits.relayBufferSize, deps_.limits.relayPoolKeep,
                               deps_.limits.relayPipeSize)),
      memoryReturn_(MemoryReturn::create({deps_.clock, pool_, nullptr})) {
  const bool ownerAsked = std::any_of(settings_.rules.begin(), settings_.rules.end(),
                                      [](const auto& r) { return r->needsProcess(); });
  if (ownerAsked && deps_.processFinder) lookups_ = std::make_unique<asio::thread_pool>(1);
}

void Router::setDnsHandler(adapter::DnsHandler* handler) {
  dns_ = handler;
  if (dns_ && dns_->needsProcess() && deps_.processFinder && !lookups_) {
    lookups_ = std::make_unique<asio::thread_pool>(1);
  }
}

void Router::close() {
  memoryReturn_->stop();
  if (lookups_) {
    lookups_->stop();
    lookups_->join();
  }
}

Task<void> Router::findProcess(Metadata& m) {
  m.processSearched = true;
  if (!lookups_) co_return;
  const adapter::Network network =
      m.sourceIsControlConnection ? adapter::Network::kTcp : m.network;
  auto finder = deps_.processFinder;
  const adapter::Socksaddr source = m.source;
  try {
    m.process = co_await asio::co_spawn(lookups_->get_executor(),
                                        findOwner(finder, network, source), asio::use_awaitable);
  } catch (const std::exception& e) {
    if (deps_.logger->enabled(log::Level::kDebug))
      deps_.logger->debug("route: find the program of " + source.toString() + ": " + e.what());
  }
}

Task<void> Router::readHello(adapter::StreamPtr& client, std::string& head) {
  if (head.empty()) {
    auto first = std::make_unique<FirstReadStream>(std::move(client), *deps_.clock);
    auto* wrapped = first.get();
    client = std::move(first);
    // As long as a sniff waits: a client that speaks first has spoken by then.
    const std::chrono::milliseconds wait = kHelloWait;
    if (auto bytes = co_await wrapped->firstBytes(wait)) head = std::move(*bytes);
  }
  std::string more(16 * 1024 + 5, '\0');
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

std::string Router::clashMode() const {
  std::lock_guard lock(mu_);
  return clashMode_;
}

void Router::addSniffer(const std::string& name, std::shared_ptr<Sniffer> sniffer) {
  sniffers_.emplace_back(name, std::move(sniffer));
}

std::vector<std::string> Router::ruleSetTags() const {
  std::vector<std::string> out;
  for (const auto& r : settings_.rules)
    for (auto& t : r->ruleSetTags()) out.push_back(t);
  return out;
}

std::vector<std::string> Router::chainOf(const std::string& tag) const {
  std::vector<std::string> chain{tag};
  auto ob = deps_.findOutbound(tag);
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
  if (a.overrideAddress) {
    auto port = m.destination.port;
    m.destination = adapter::Socksaddr::fromHostPort(*a.overrideAddress, port);
  }
  if (a.overridePort) m.destination.port = *a.overridePort;
}

void Router::runSniffers(const RuleAction& a, std::string_view head, Metadata& m) const {
  for (const auto& [name, sniffer] : sniffers_) {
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
  if (client && *client && sniffed && sniffed->empty() && !sniffTried &&
      !sniffers_.empty() && m.network == adapter::Network::kTcp) {
    sniffTried = true;
    if (reply && *reply) {
      auto sendReply = std::exchange(*reply, nullptr);
      co_await sendReply(**client, nullptr);
    }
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
                                      std::string server) {
  if (!m.destination.isDomain() || !deps_.resolver) co_return;
  auto addrs = co_await deps_.resolver->lookupWith(server, m.destination.domain, strategy);
  if (!addrs.empty()) m.destination.addr = addrs.front();
}

Task<Router::Decision> Router::decide(Metadata& m, adapter::StreamPtr* client,
                                      std::string* sniffed, adapter::ConnectReply* reply) {
  MatchContext ctx{ruleSets_, clashMode()};
  Decision d;
  bool sniffTried = false;
  if (deps_.fakeIpDomain && m.destination.hasAddr() && m.destination.domain.empty())
    if (auto domain = deps_.fakeIpDomain(m.destination.addr)) {
      m.destination.domain = *domain;
      m.destination.addr = boost::asio::ip::address();
    }
  if (deps_.reverseDomain && m.destination.hasAddr() && m.destination.domain.empty())
    if (auto domain = deps_.reverseDomain(m.destination.addr)) m.destination.domain = *domain;
  if (m.sniff) {
    // The inbound's own "sniff" runs before the rules, as a leading sniff action would.
    static const RuleAction inboundSniff = [] {
      RuleAction a;
      a.kind = ActionKind::kSniff;
      return a;
    }();
    co_await sniffStep(inboundSniff, m, client, sniffed, reply, sniffTried);
    if (m.sniffOverrideDestination && !m.sniffedHost.empty()) {
      m.destination.domain = m.sniffedHost;
      m.destination.addr = boost::asio::ip::address();
    }
  }
  if (m.resolveStrategy != option::DomainStrategy::AsIs)
    co_await resolveDestination(m, adapter::fromOption(m.resolveStrategy));
  const auto takeSplit = [&d](const RuleAction& a) {
    d.helloSplit.segments = d.helloSplit.segments || a.tlsFragment;
    d.helloSplit.records = d.helloSplit.records || a.tlsRecordFragment;
    if (a.tlsFragmentFallbackDelay) d.helloSplit.fallbackDelay = *a.tlsFragmentFallbackDelay;
  };
  for (const auto& rule : settings_.rules) {
    if (!m.processSearched && rule->needsProcess()) co_await findProcess(m);
    if (!rule->match(m, ctx)) continue;
    const RuleAction& a = rule->action();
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
        co_await resolveDestination(m, a.strategy, a.server);
        break;
      case ActionKind::kSniff:
        co_await sniffStep(a, m, client, sniffed, reply, sniffTried);
        break;
    }
  }
  d.outbound = settings_.finalOutbound.empty() ? deps_.firstOutbound()
                                               : deps_.findOutbound(settings_.finalOutbound);
  if (!d.outbound) throw std::runtime_error("no outbound to route to");
  co_return d;
}

Task<std::string> Router::decideTag(Metadata metadata) {
  Decision d = co_await decide(metadata, nullptr, nullptr, nullptr);
  if (d.kind == Decision::kReject) co_return "reject";
  if (d.kind == Decision::kDns) co_return "hijack-dns";
  co_return d.outbound->tag();
}

Task<void> Router::routeConnection(adapter::StreamPtr stream, Metadata metadata) {
  co_await routeConnection(std::move(stream), std::move(metadata), nullptr);
}

Task<void> Router::routeConnection(adapter::StreamPtr stream, Metadata m,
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
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && d.kind == Decision::kDns) {
    if (!dns_) {
      failure = std::make_exception_ptr(std::runtime_error("DNS router not available"));
    } else {
      if (reply) co_await reply(*pair->client, nullptr);
      if (dns_->needsProcess() && !m.processSearched) co_await findProcess(m);
      co_await dns_->serveStream(adapter::withPrefix(std::move(head), std::move(pair->client)),
                                 m.process);
      co_return;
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
        co_await reply(*pair->client, failure);
      } catch (...) {
      }
    }
    pair->closeAll();
    co_return;
  }
  if (logger->enabled(log::Level::kInfo)) {
    logger->info(describe(m) + " via outbound/" + d.outbound->type() + "[" + m.outbound + "]");
  }
  if (reply) {
    try {
      co_await reply(*pair->client, nullptr);
    } catch (const std::exception& e) {
      if (logger->enabled(log::Level::kDebug)) logger->debug(describe(m) + ": reply: " + e.what());
      pair->closeAll();
      co_return;
    }
  }
  // The connection holds the tracker and the buffer pool itself: its frame may be destroyed after
  // the router (an I/O context that outlives the instance destroys what was still suspended).
  auto tracker = deps_.tracker;
  auto pool = pool_;
  auto memory = memoryReturn_;
  std::weak_ptr<StreamPair> weak = pair;
  auto tracked = tracker->add(m, std::move(chain), [weak, ex] {
    asio::post(ex, [weak] {
      if (auto p = weak.lock()) p->closeAll();
    });
  });
  RelayCallbacks cb{[t = tracker.get(), c = tracked.get()](std::size_t n) { t->addUpload(*c, n); },
                    [t = tracker.get(), c = tracked.get()](std::size_t n) { t->addDownload(*c, n); }};
  try {
    if (d.helloSplit.any()) co_await readHello(pair->client, head);
    if (!head.empty()) {
      cb.uploaded(head.size());
      co_await writeClientHello(*pair->remote, head, d.helloSplit, *deps_.clock);
    }
    co_await relay(*pair->client, *pair->remote, *pool, cb);
  } catch (const std::exception& e) {
    if (logger->enabled(log::Level::kDebug)) logger->debug(describe(m) + ": " + e.what());
  }
  pair->closeAll();
  memory->connectionEnded(ex);
}

Task<void> Router::routePacketConnection(adapter::PacketConnPtr conn, Metadata m) {
  auto ex = co_await asio::this_coro::executor;
  auto logger = deps_.logger;
  struct PacketPair {
    adapter::PacketConnPtr client, remote;
    void closeAll() noexcept {
      if (client) client->close();
      if (remote) remote->close();
    }
  };
  auto pair = std::make_shared<PacketPair>();
  pair->client = std::move(conn);
  std::vector<char> up(deps_.limits.udpBufferSize);
  adapter::Socksaddr dest;
  std::size_t n = 0;
  try {
    n = co_await pair->client->readFrom(asio::buffer(up), dest);
  } catch (...) {
    pair->closeAll();
    co_return;
  }
  m.network = adapter::Network::kUdp;
  m.destination = dest;
  Decision d;
  try {
    std::string first(up.data(), n);
    d = co_await decide(m, nullptr, &first, nullptr);
    if (d.kind == Decision::kOutbound && d.outbound->type() == "dns") d.kind = Decision::kDns;
    if (d.kind == Decision::kReject) throw std::runtime_error("rejected by rule");
    if (d.kind == Decision::kDns) {
      if (!dns_) throw std::runtime_error("DNS router not available");
      if (dns_->needsProcess() && !m.processSearched) co_await findProcess(m);
      // A flow its inbound can feed to the DNS side itself leaves the router here.
      if (pair->client->handOverToDns(*dns_, std::string_view(up.data(), n), m.process)) {
        co_return;
      }
      // The DNS side reads the first query again.
      struct Replay final : adapter::PacketConn {
        adapter::PacketConnPtr inner;
        std::string first;
        adapter::Socksaddr firstFrom;
        bool done = false;
        asio::any_io_executor executor() override { return inner->executor(); }
        Task<std::size_t> readFrom(asio::mutable_buffer b, adapter::Socksaddr& from) override {
          if (!done) {
            done = true;
            std::size_t k = std::min(b.size(), first.size());
            std::memcpy(b.data(), first.data(), k);
            from = firstFrom;
            co_return k;
          }
          co_return co_await inner->readFrom(b, from);
        }
        Task<void> writeTo(asio::const_buffer b, const adapter::Socksaddr& to) override {
          co_await inner->writeTo(b, to);
        }
        void close() noexcept override { inner->close(); }
      };
      auto r = std::make_unique<Replay>();
      r->inner = std::move(pair->client);
      r->first.assign(up.data(), n);
      r->firstFrom = dest;
      co_await dns_->servePackets(std::move(r), m.process);
      co_return;
    }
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
  auto lastActive = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now());
  adapter::Signal downDone(ex);
  asio::co_spawn(
      ex,
      [&]() -> Task<void> {
        std::vector<char> down(deps_.limits.udpBufferSize);
        for (;;) {
          adapter::Socksaddr from;
          std::size_t k = co_await pair->remote->readFrom(asio::buffer(down), from);
          *lastActive = std::chrono::steady_clock::now();
          tracker->addDownload(*tracked, k);
          co_await pair->client->writeTo(asio::buffer(down.data(), k), from);
        }
      },
      [&](std::exception_ptr) {
        pair->closeAll();
        downDone.set();
      });
  // Ends the flow once it has been idle for the idle time-out.
  auto idle = deps_.limits.udpIdleTimeout;
  auto watchdog = std::make_shared<asio::steady_timer>(ex);
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [watchdog, lastActive, idle, weak, finished]() -> Task<void> {
        while (!*finished) {
          watchdog->expires_at(*lastActive + idle);
          boost::system::error_code ec;
          co_await watchdog->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (*finished) break;
          if (std::chrono::steady_clock::now() - *lastActive >= idle) {
            if (auto p = weak.lock()) p->closeAll();
            break;
          }
        }
      },
      asio::detached);
  try {
    tracker->addUpload(*tracked, n);
    co_await pair->remote->writeTo(asio::buffer(up.data(), n), m.destination);
    for (;;) {
      adapter::Socksaddr to;
      std::size_t k = co_await pair->client->readFrom(asio::buffer(up), to);
      *lastActive = std::chrono::steady_clock::now();
      tracker->addUpload(*tracked, k);
      co_await pair->remote->writeTo(asio::buffer(up.data(), k), to);
    }
  } catch (...) {
  }
  pair->closeAll();
  *finished = true;
  watchdog->cancel();
  co_await downDone.wait();
}

}  // namespace engine::route
