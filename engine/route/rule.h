// Route rules: a default rule (matchers over a connection's Metadata) or a logical rule (and/or of
// rules), each optionally inverted, with the action it carries. Matchers of the destination
// address (domain, domain_suffix, domain_keyword, domain_regex, ip_cidr, ip_is_private) count as
// one group that matches when any of them does; so do the source addresses, the destination
// ports and the source ports; every other matcher and every group present must match. The
// program and user matchers read Metadata.process, which the router fills before it asks the
// first rule that needsProcess(); a connection whose owner is unknown matches none of them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/dns.h"
#include "engine/adapter/metadata.h"
#include "engine/option/route_rule.h"

namespace engine::route {

// What the router asks of rule sets; the instance's rule-set store implements it.
class RuleSetLookup {
 public:
  virtual ~RuleSetLookup() = default;
  // Null when no rule set has that tag or it is not loaded.
  virtual bool known(const std::string& tag) const = 0;
  virtual bool match(const std::string& tag, const adapter::Metadata& metadata) const = 0;
};

// What a rule sees besides the connection.
struct MatchContext {
  const RuleSetLookup* ruleSets = nullptr;
  std::string clashMode;  // the API's mode, compared without letter case
};

enum class ActionKind { kRoute, kReject, kHijackDns, kSniff, kResolve, kRouteOptions };

struct RuleAction {
  ActionKind kind = ActionKind::kRoute;
  std::string outbound;                                               // route
  bool rejectDrop = false;                                            // reject "method": "drop"
  adapter::DomainStrategy strategy = adapter::DomainStrategy::kAsIs;  // resolve
  std::string server;  // resolve: the DNS server's tag; empty: the DNS rules choose
  // resolve: each query's time limit (zero: the DNS side's own), and the cache switch, TTL and
  // client subnet of its lookups.
  adapter::LookupTuning resolveTuning;
  std::optional<std::string> overrideAddress;  // route / route-options
  std::optional<uint16_t> overridePort;
  std::vector<std::string> sniffers;  // sniff
  std::chrono::milliseconds sniffTimeout{300};
  // route / route-options: how the client's first TLS ClientHello goes to the outbound.
  bool tlsFragment = false;        // in several TCP segments
  bool tlsRecordFragment = false;  // in several TLS records
  std::optional<std::chrono::milliseconds> tlsFragmentFallbackDelay;
  // route, reject and hijack-dns end the matching; the others change the connection and go on.
  bool final() const {
    return kind == ActionKind::kRoute || kind == ActionKind::kReject ||
           kind == ActionKind::kHijackDns;
  }
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual bool match(const adapter::Metadata& m, const MatchContext& ctx) const = 0;
  const RuleAction& action() const { return action_; }
  const std::string& text() const { return text_; }  // shown in the connection list
  std::vector<std::string> ruleSetTags() const;
  // Whether matching reads the connection's program or user.
  virtual bool needsProcess() const = 0;

 protected:
  RuleAction action_;
  std::string text_;
  std::vector<std::string> ruleSets_;
  friend std::unique_ptr<Rule> parseRule(const option::RouteRule&, const std::string&, bool);
};

// Builds one entry of "route"."rules" ("path" names it in errors). Nested rules of a logical
// rule carry no action. Throws std::runtime_error on a matcher or action this router cannot run
// ("not supported: <path>.<key>" for a member it does not run).
std::unique_ptr<Rule> parseRule(const option::RouteRule& entry, const std::string& path,
                                bool withAction = true);
bool isPrivateAddress(const boost::asio::ip::address& addr);

}  // namespace engine::route
