// DNS rules: conditions on a query (its name and type, the inbound or outbound it came from,
// rule sets, ...) and the action to take: "route" to a server, "route-options" (change the
// strategy, caching, time limit or TTL and go on), "reject" (REFUSED, or "drop": no answer) or
// "predefined" (a fixed answer). An entry without "action" but with "server" is a route.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/dns.h"
#include "engine/wire/dns_message.h"
#include "engine/dns/client_subnet.h"
#include "engine/option/dns_rule.h"
#include "engine/route/owner_matcher.h"
#include "engine/route/rule.h"
#include "engine/route/ruleset_rule.h"

namespace engine::dns {

// What a DNS rule sees besides the question.
struct QueryContext {
  std::string inbound;   // the inbound a client query arrived on
  std::string outbound;  // the outbound whose dialer asked (internal lookups)
  std::string clashMode;
  // The protocol of the traffic that asked: "dns" for a client's query; empty for the lookups of
  // the instance's own dialers, which carry no client protocol.
  std::string protocol;
  std::optional<boost::asio::ip::address> source;
  uint16_t sourcePort = 0;
  // The program and user behind the client's socket, when the query came through the router and
  // a rule asks for them (DnsHandler::needsProcess); none otherwise.
  std::optional<adapter::ProcessInfo> process;
  // A lookup for the instance's own dialers: fake addresses would lead nowhere, so fake-IP
  // servers are passed over for it.
  bool internal = false;
  // The asker's own time limit for each query (a "resolve" action's, a domain resolver's);
  // zero: the matching rule's, or the section's.
  std::chrono::milliseconds timeout{};
  // A domain resolver's or a "resolve" action's own tuning, before the rules': no cached answer,
  // the answers' lifetime, the client subnet sent, no stale answer.
  bool disableCache = false;
  std::optional<uint32_t> rewriteTtl;
  std::optional<ClientSubnet> clientSubnet;
  bool noStale = false;
};

struct DnsAction {
  enum Kind { kRoute, kRouteOptions, kReject, kPredefined } kind = kRoute;
  std::string server;
  std::optional<adapter::DomainStrategy> strategy;
  bool disableCache = false;
  bool noStale = false;                 // "disable_optimistic_cache"
  std::chrono::milliseconds timeout{};  // zero: the section's
  std::optional<uint32_t> rewriteTtl;
  std::optional<ClientSubnet> clientSubnet;  // replaces the server's and the section's
  bool drop = false;                         // reject
  uint8_t rcode = rcode::kNoError;
  std::vector<Record> answer, ns, extra;  // predefined
};

class DnsRule {
 public:
  // Throws std::runtime_error naming `path` and the field on anything it cannot run.
  static std::unique_ptr<DnsRule> parse(const option::DnsRule& entry, const std::string& path,
                                        bool withAction = true);
  bool match(const Question& q, const QueryContext& ctx, const route::RuleSetLookup* sets) const;
  const DnsAction& action() const { return action_; }
  // Whether the rule, or one inside it, matches the program or user of the query's client.
  bool needsProcess() const;
  // "ip_accept_any": the rule stands only when its server's answer to an address query holds an
  // address; otherwise the rules after it go on.
  bool acceptsAnyAddress() const { return acceptAnyAddress_; }

 private:
  bool logical_ = false, orMode_ = false, invert_ = false;
  std::vector<std::unique_ptr<DnsRule>> children_;
  std::optional<route::HeadlessRule> items_;
  std::vector<std::string> inbound_, outbound_, protocol_, ruleSets_;
  std::string clashMode_;
  int ipVersion_ = 0;
  bool acceptAnyAddress_ = false;
  route::OwnerMatcher owner_;
  DnsAction action_;
};

// One record in zone-file form: "name. [TTL] [IN] TYPE DATA" for A, AAAA, CNAME, NS, PTR, TXT.
Record parseRecordText(const std::string& text);

}  // namespace engine::dns
