// The instance's router: matches the rules in order against a connection's Metadata, runs their
// actions (route, reject, hijack-dns, sniff, resolve, route-options), falls back to the final
// outbound, dials through the chosen outbound, tracks the connection and relays it. Shared by
// every inbound; safe to call from any of the instance's threads.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/clock.h"
#include "engine/adapter/dns.h"
#include "engine/adapter/limits.h"
#include "engine/adapter/outbound.h"
#include "engine/adapter/process_finder.h"
#include "engine/adapter/router.h"
#include "engine/log/logger.h"
#include "engine/route/client_hello_split.h"
#include "engine/route/connection_tracker.h"
#include "engine/route/memory_return.h"
#include "engine/route/own_listeners.h"
#include "engine/route/relay.h"
#include "engine/route/rule.h"

namespace engine::route {

// Looks at the first bytes of a connection and fills Metadata.protocol/sniffedHost.
class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // `head` holds the bytes read so far; returns true when it recognised the protocol.
  virtual bool sniff(std::string_view head, adapter::Metadata& metadata) const = 0;
};

struct RouterSettings {
  std::vector<std::unique_ptr<Rule>> rules;
  std::string finalOutbound;  // empty: the first outbound
  adapter::DomainStrategy defaultStrategy = adapter::DomainStrategy::kAsIs;
};

struct RouterDeps {
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<ConnectionTracker> tracker;
  adapter::Limits limits;
  std::function<std::shared_ptr<adapter::Outbound>(const std::string&)> findOutbound;
  std::function<std::shared_ptr<adapter::Outbound>()> firstOutbound;
  adapter::DnsResolver* resolver = nullptr;
  // The domain behind a fake-IP address; set when the DNS side hands out fake addresses. The
  // connection then carries the domain instead of the fake address.
  std::function<std::optional<std::string>(const boost::asio::ip::address&)> fakeIpDomain;
  // The name a real address was answered for ("reverse_mapping"); the connection then carries
  // that name for the rules and still dials the address.
  std::function<std::optional<std::string>(const boost::asio::ip::address&)> reverseDomain;
  // Drives the sniff time limit and the pauses between a split ClientHello's segments.
  const adapter::Clock* clock = &adapter::systemClock();
  // Finds the program and user behind a connection for the rules that ask; none: they never
  // match. Asked on a thread of the router's own, made with the router.
  std::shared_ptr<const adapter::ProcessFinder> processFinder;
  // The instance's own listening addresses: a connection bound for one of them is refused as a
  // loop unless the DNS side takes it. None: nothing is refused so.
  std::shared_ptr<const OwnListeners> ownListeners;
};

class Router final : public adapter::Router {
 public:
  Router(RouterSettings settings, RouterDeps deps);

  adapter::Task<void> routeConnection(adapter::StreamPtr stream,
                                      adapter::Metadata metadata) override;
  adapter::Task<void> routeConnection(adapter::StreamPtr stream, adapter::Metadata metadata,
                                      adapter::ConnectReply reply) override;
  adapter::Task<void> routePacketConnection(adapter::PacketConnPtr conn,
                                            adapter::Metadata metadata) override;

  // The chosen outbound for `metadata` without dialling (for tests and the API): its tag, or
  // "reject"/"hijack-dns" for those actions.
  adapter::Task<std::string> decideTag(adapter::Metadata metadata);

  // Outbound tags from `tag` through the current members of groups down to a leaf.
  std::vector<std::string> chainOf(const std::string& tag) const;

  void setClashMode(const std::string& mode);
  std::string clashMode() const;
  // Before the instance starts. A handler whose rules match programs or users has the owner of
  // each connection it is handed looked up first.
  void setDnsHandler(adapter::DnsHandler* handler);
  void setRuleSets(const RuleSetLookup* ruleSets) { ruleSets_ = ruleSets; }
  void addSniffer(const std::string& name, std::shared_ptr<Sniffer> sniffer);
  // Rule-set tags the rules use, so the instance can warn about missing ones.
  std::vector<std::string> ruleSetTags() const;

  BufferPool& buffers() { return *pool_; }
  // Stops the rounds that give ended connections' memory back and the owner look-ups; before
  // the executors go.
  void close();

 private:
  struct Decision {
    enum Kind { kOutbound, kReject, kDns } kind = kOutbound;
    std::shared_ptr<adapter::Outbound> outbound;
    const Rule* rule = nullptr;
    HelloSplit helloSplit;  // what the route options of the matched rules ask
  };
  // `client` (TCP) is read for the sniffers into `sniffed`, after the inbound's pending `reply`
  // is sent; a sniff replaces `client` by a stream that keeps a read still under way. For UDP,
  // `sniffed` holds the first datagram already.
  adapter::Task<Decision> decide(adapter::Metadata& m, adapter::StreamPtr* client,
                                 std::string* sniffed, adapter::ConnectReply* reply);
  void applyOverrides(const RuleAction& a, adapter::Metadata& m) const;
  // Throws when the connection would go back into one of the instance's own listeners.
  void refuseLoop(const adapter::Metadata& m) const;
  // Fills m.process (once): the owner of the client's socket.
  adapter::Task<void> findProcess(adapter::Metadata& m);
  struct Connected;
  // Decides, dials and answers the client; nothing when the connection ended there (refused,
  // failed, or served by the DNS side).
  adapter::Task<std::unique_ptr<Connected>> connect(adapter::StreamPtr stream, adapter::Metadata m,
                                                    adapter::ConnectReply reply);
  adapter::Task<void> relayConnected(adapter::Task<std::unique_ptr<Connected>> connecting);
  // The client's first bytes for a ClientHello to split: `head` when a sniffer read them,
  // otherwise read now (within the sniff time limit), completed to a whole first record.
  adapter::Task<void> readHello(adapter::StreamPtr& client, std::string& head);
  void runSniffers(const RuleAction& a, std::string_view head, adapter::Metadata& m) const;
  adapter::Task<void> sniffStep(const RuleAction& a, adapter::Metadata& m,
                                adapter::StreamPtr* client, std::string* sniffed,
                                adapter::ConnectReply* reply, bool& sniffTried);
  // Looks a domain destination up (through the DNS server tagged `server` when one is named) and
  // dials the first address (the domain stays for the rules).
  adapter::Task<void> resolveDestination(adapter::Metadata& m, adapter::DomainStrategy strategy,
                                         const std::string& server,
                                         const adapter::LookupTuning& tuning);

  RouterSettings settings_;
  RouterDeps deps_;
  std::shared_ptr<BufferPool> pool_;            // shared with the leases of running connections
  std::shared_ptr<MemoryReturn> memoryReturn_;  // shared with running connections, as the pool
  mutable std::mutex mu_;
  std::string clashMode_ = "rule";
  adapter::DnsHandler* dns_ = nullptr;
  const RuleSetLookup* ruleSets_ = nullptr;
  std::vector<std::pair<std::string, std::shared_ptr<Sniffer>>> sniffers_;
  // Where owner look-ups block; only when a rule asks for the owner and a finder is given.
  std::unique_ptr<boost::asio::thread_pool> lookups_;
};

}  // namespace engine::route
