// The instance's DNS side: the configured servers ("dns"."servers", typed and address forms),
// the DNS rules, the answer cache, fake-IP pools and the strategies. It answers client queries
// (dns-in, hijack-dns) as the router's DnsHandler and resolves names for the dialers as the
// DnsResolver. Built once per instance; safe from any of the instance's threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/adapter/dialer.h"
#include "engine/adapter/dns.h"
#include "engine/dns/cache.h"
#include "engine/dns/dns_rule.h"
#include "engine/dns/fakeip.h"
#include "engine/dns/reverse_mapping.h"
#include "engine/dns/transport.h"
#include "engine/option/dns.h"
#include "engine/route/rule.h"

namespace engine::dns {

struct DnsRouterDeps {
  boost::asio::any_io_executor executor;
  // The dialer for a server entry's dialer fields.
  std::function<adapter::DialerPtr(const option::DialerOptions& options)> makeDialer;
  adapter::DnsResolver* system = nullptr;  // for "local" servers and hosts without a resolver
  const route::RuleSetLookup* ruleSets = nullptr;
  std::function<std::string()> clashMode;
  Clock clock;  // null: the steady clock
  // Times how long kept-open server connections stay idle; null: the system clock.
  const adapter::Clock* timers = nullptr;
  std::chrono::milliseconds timeout{5000};  // per query to a remote server
  // The longest time limit the instance's lookups name for themselves (route "resolve" actions,
  // domain resolvers), above `timeout`; the DNS rules' own are read from the section.
  std::chrono::milliseconds longestTimeout{0};
};

class DnsRouter final : public adapter::DnsResolver, public adapter::DnsHandler {
 public:
  // `dns` is the "dns" section of the configuration (without servers the system resolver
  // answers). Throws std::runtime_error naming the entry on a server or rule it cannot run.
  DnsRouter(const option::DnsOptions& dns, DnsRouterDeps deps);

  // One client query: the answer to send back, or nullopt to send nothing (reject "drop").
  adapter::Task<std::optional<Message>> exchange(Message query, QueryContext ctx);
  // Wire form of the above; a malformed query gets FORMERR when it has a readable header.
  adapter::Task<std::optional<std::string>> exchangeWire(std::string query, QueryContext ctx);

  adapter::Task<std::vector<boost::asio::ip::address>> lookup(
      const std::string& domain, adapter::DomainStrategy strategy) override;
  // Throws std::runtime_error for a tag that names no server.
  adapter::Task<std::vector<boost::asio::ip::address>> lookupWith(
      const std::string& server, const std::string& domain, adapter::DomainStrategy strategy,
      std::chrono::milliseconds timeout) override;
  // The same with a domain resolver's tuning: its cache switch, TTL and client subnet apply to
  // the queries (before the rules' and the server's), its time limit as above.
  adapter::Task<std::vector<boost::asio::ip::address>> lookupTuned(
      const std::string& server, const std::string& domain, adapter::DomainStrategy strategy,
      const adapter::LookupTuning& tuning) override;
  // Whether a rule matches the program or user of a query's client.
  bool needsProcess() const override { return needsProcess_; }
  adapter::Task<void> serveStream(adapter::StreamPtr stream,
                                  std::optional<adapter::ProcessInfo> owner) override;
  adapter::Task<void> servePackets(adapter::PacketConnPtr conn,
                                   std::optional<adapter::ProcessInfo> owner) override;
  void answerDatagram(std::string_view query, const adapter::DatagramPeer& peer,
                      const std::optional<adapter::ProcessInfo>& owner,
                      const boost::asio::any_io_executor& ex) override;

  // Closes the connections the servers keep open between queries; the instance calls it when it
  // closes. From any thread.
  void close() noexcept;

  // The domain behind a fake address, for the router; nullopt for real addresses.
  std::optional<std::string> fakeIpDomain(const boost::asio::ip::address& a) const;
  // With "reverse_mapping": the name a real address was answered for to a client; nullopt
  // otherwise.
  std::optional<std::string> reverseDomain(const boost::asio::ip::address& a) const;

 private:
  struct Server {
    std::string tag, type;
    TransportPtr transport;
    std::shared_ptr<FakeIpPool> fakeip;
    adapter::DomainStrategy strategy = adapter::DomainStrategy::kAsIs;
    std::optional<ClientSubnet> clientSubnet;
  };
  // Where the rules go on when a rule that accepts any address ("ip_accept_any") gets an answer
  // without one: the next rule, with the options the rules before it set.
  struct Resume {
    std::size_t at = 0;
    adapter::DomainStrategy strategy = adapter::DomainStrategy::kAsIs;
    bool disableCache = false, noStale = false;
    std::chrono::milliseconds timeout{};
    std::optional<uint32_t> rewriteTtl;
    std::optional<ClientSubnet> subnet;
  };
  // What the rules make of one client query: an answer of their own (`answer`, or none at all
  // with `drop`), or the server to ask and how.
  struct Plan {
    std::optional<Message> answer;
    bool drop = false;
    const Server* target = nullptr;
    bool disableCache = false;
    bool noStale = false;  // no stale answer from the optimistic cache
    std::optional<uint32_t> rewriteTtl;
    std::optional<ClientSubnet> subnet;
    std::chrono::milliseconds timeout{};  // zero: the section's
    // Set when the server's answer must hold an address for the rule to stand.
    std::optional<Resume> resume;
  };
  // One query on its way to a server, from the cache look-up to the answer.
  struct Asking {
    Message withSubnet;  // the query as sent when a client subnet is added
    bool subnetAdded = false;
    bool stripOpt = false;  // the client asked without EDNS: the subnet's OPT is not for it
    std::optional<uint32_t> rewriteTtl;
    bool useCache = false;
    bool noStale = false;
    std::string key;
    const Message& sent(const Message& q) const { return subnetAdded ? withSubnet : q; }
  };
  struct DatagramQuery;

  void addServer(const option::DnsServer& entry, std::size_t index);
  const Server* server(const std::string& tag) const;
  // `from`: go on after a rule whose answer held no address.
  Plan plan(const Message& query, QueryContext& ctx, const Resume* from = nullptr) const;
  // `subnet` is the rule's client subnet; the server's or the section's apply without one.
  // `timeout` limits the wait for the server (zero: the section's time limit). `keyByServer`
  // keeps the answer apart from other servers' even in a shared cache (an answer a rule may
  // still turn down).
  adapter::Task<Message> ask(const Server& s, const Message& q, bool disableCache,
                             std::optional<uint32_t> rewriteTtl,
                             std::optional<ClientSubnet> subnet = std::nullopt,
                             std::chrono::milliseconds timeout = {}, bool noStale = false,
                             bool keyByServer = false);
  // The server's answer to `sent`, given up after `timeout` when that is shorter than the
  // transports' own limit.
  adapter::Task<Message> exchangeOn(const Server& s, const Message& sent,
                                    std::chrono::milliseconds timeout);
  // Whether a query with this time limit (zero: the section's) needs a deadline of its own.
  bool bounded(std::chrono::milliseconds timeout) const;
  std::chrono::milliseconds limitOf(std::chrono::milliseconds timeout) const {
    return timeout.count() > 0 ? timeout : deps_.timeout;
  }
  const adapter::Clock& timers() const;
  // With the optimistic cache: asks the server again for a stale answer's query in the
  // background, once at a time per cache entry; the fresh answer replaces the stale one.
  void refresh(const Server& s, const Message& sent, const Asking& a);
  // The A and AAAA answers the strategy wants for `domain`, ordered by it: from server `via` when
  // given, else through the rules as an internal query. `strategy` is already resolved ("as is"
  // taken as the section's or the server's); `label` names the lookup in the failure.
  adapter::Task<std::vector<boost::asio::ip::address>> lookupAddresses(
      const std::string& domain, adapter::DomainStrategy strategy, const Server* via,
      std::string label, const adapter::LookupTuning& tuning);
  // The first half of ask(): the answer when the fake-IP pool or the cache has it; otherwise
  // fills `a` for the query to send.
  std::optional<Message> beginAsk(const Server& s, const Message& q, bool disableCache,
                                  std::optional<uint32_t> rewriteTtl,
                                  std::optional<ClientSubnet> subnet, Asking& a,
                                  bool noStale = false, bool keyByServer = false);
  // The second half: the server's answer as the client gets it (and the cache keeps it).
  void finishAsk(const Asking& a, Message& answer, uint16_t id);
  void finishDatagram(DatagramQuery& q, Message* answer) noexcept;
  std::function<adapter::Task<std::vector<boost::asio::ip::address>>(const std::string&)>
  resolverFor(const std::string& tag, adapter::DomainStrategy strategy,
              std::optional<ClientSubnet> subnet, std::chrono::milliseconds timeout,
              bool disableCache, std::optional<uint32_t> rewriteTtl);

  DnsRouterDeps deps_;
  std::vector<Server> servers_;
  std::vector<std::unique_ptr<DnsRule>> rules_;
  bool needsProcess_ = false;
  std::string final_;
  // The older global "fakeip" object gives address-form "fakeip" servers their ranges.
  std::string legacyFakeIp4_, legacyFakeIp6_;
  adapter::DomainStrategy strategy_ = adapter::DomainStrategy::kAsIs;
  bool disableCache_ = false, disableExpire_ = false, independentCache_ = false;
  // Shared with the background refreshes of the optimistic cache, which may outlive a query.
  std::shared_ptr<Cache> cache_;
  std::chrono::steady_clock::duration optimisticFor_{};  // zero: no stale answers
  struct Refreshing {
    std::mutex mu;
    std::set<std::string> keys;
  };
  std::shared_ptr<Refreshing> refreshing_ = std::make_shared<Refreshing>();
  // What the transports are built with: the longest time limit of any query.
  std::chrono::milliseconds transportTimeout_{};
  std::optional<ClientSubnet> clientSubnet_;
  std::unique_ptr<ReverseMapping> reverse_;  // set with "reverse_mapping"
};

}  // namespace engine::dns
