/*
 * Turns configured DNS rules into matcher objects and tests queries against them. Parsing first
 * refuses members the rule kind does not support, then builds either a logical node with child
 * rules or a plain rule holding its own conditions plus an optional headless rule for the query
 * conditions. Actions are parsed only for rules that carry one, and their fixed records come from
 * short text lines. Matching walks the same tree without changing it, applying invert separately
 * at every level. Bad configuration surfaces as a runtime_error during parsing, usually prefixed
 * with the path of the offending member.
 */
#include "engine/dns/dns_rule.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "engine/option/codec.h"
#include "engine/option/members.h"
#include "engine/route/ruleset_source.h"

namespace engine::dns {

namespace {

bool in(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// An empty action name counts as "route". Only the fields belonging to the chosen kind are copied,
// so for example a server set beside "reject" is accepted by the key check but has no effect on
// the result.
DnsAction parseAction(const option::DnsRuleAction& e, const std::string& path) {
  DnsAction a;
  const std::string kind = e.action.empty() ? std::string("route") : e.action;
  if (kind == "route" || kind == "route-options") {
    a.kind = kind == "route" ? DnsAction::kRoute : DnsAction::kRouteOptions;
    a.server = e.server;
    // A route must name its server, while route-options may leave it empty because it only adjusts
    // settings.
    if (a.kind == DnsAction::kRoute && a.server.empty())
      throw std::runtime_error(path + ".server: missing");
    // AsIs leaves the strategy unset, which keeps "nothing chosen here" distinct from an explicit
    // choice.
    if (e.strategy != option::DomainStrategy::AsIs) a.strategy = adapter::fromOption(e.strategy);
    a.disableCache = e.disableCache;
    a.noStale = e.disableOptimisticCache;
    // The cast truncates, so any part of the timeout finer than a millisecond is dropped.
    a.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(e.timeout);
    a.rewriteTtl = e.rewriteTtl;
    if (!e.clientSubnet.empty()) {
      a.clientSubnet = ClientSubnet::parse(e.clientSubnet);
      if (!a.clientSubnet)
        throw std::runtime_error(path +
                                 ".client_subnet: not an IP address or prefix: " + e.clientSubnet);
    }
  } else if (kind == "reject") {
    a.kind = DnsAction::kReject;
    if (!e.method.empty() && e.method != "default" && e.method != "drop")
      throw std::runtime_error(path + ".method: unknown reject method " + e.method);
    // Both an empty method and "default" end up with drop false.
    a.drop = e.method == "drop";
  } else if (kind == "predefined") {
    a.kind = DnsAction::kPredefined;
    if (!e.rcode.empty()) {
      auto c = rcodeFromName(e.rcode);
      if (!c) throw std::runtime_error(path + ".rcode: unknown answer code " + e.rcode);
      a.rcode = *c;
    }
    // The three lists share one loop through pointers into the option and the action. The key
    // serves only to name the list in an error, as in path + ".answer: ...".
    for (auto [key, from, out] :
         {std::tuple{"answer", &e.answer, &a.answer}, std::tuple{"ns", &e.ns, &a.ns},
          std::tuple{"extra", &e.extra, &a.extra}}) {
      for (const auto& t : *from) {
        try {
          out->push_back(parseRecordText(t));
        } catch (const std::exception& x) {
          throw std::runtime_error(path + "." + key + ": " + x.what());
        }
      }
    }
  } else {
    throw std::runtime_error(path + ".action: unknown DNS rule action " + kind);
  }
  return a;
}

// The conditions a DNS rule runs itself, then the query conditions it hands to the rule-set
// matcher, then the actions; every other member a rule sets is refused.
const option::KeySet kOwnKeys{
    "invert",     "inbound",      "outbound",     "protocol",           "rule_set", "clash_mode",
    "ip_version", "process_name", "process_path", "process_path_regex", "user",     "user_id"};
// These keys also decide in parse whether a headless rule is built at all, so a query condition
// missing from this set would be refused instead of matched.
const option::KeySet kQueryKeys{"query_type",     "network",        "domain",
                                "domain_suffix",  "domain_keyword", "domain_regex",
                                "source_ip_cidr", "source_port",    "source_port_range",
                                "port",           "port_range"};
const option::KeySet kLogicalKeys{"invert", "mode", "rules"};
const option::KeySet kActionKeys{
    "action",  "server",      "strategy",      "disable_cache", "disable_optimistic_cache",
    "timeout", "rewrite_ttl", "client_subnet", "method",        "rcode",
    "answer",  "ns",          "extra"};

}  // namespace

// Reads "name [ttl] [IN] type data", split on whitespace. For "host 300 IN CNAME other", i starts
// at 1, takes 300 as the TTL, steps over IN to 3, finds the type there and the data at 4. With
// "host CNAME other" i stays at 1 and the TTL remains 600.
Record parseRecordText(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 3) throw std::runtime_error("record needs a name, a type and data: " + text);
  Record r;
  r.name = canonicalName(f[0]);
  r.ttl = 600;
  std::size_t i = 1;
  if (std::all_of(f[i].begin(), f[i].end(), ::isdigit))
    r.ttl = static_cast<uint32_t>(std::stoul(f[i++]));
  if (i < f.size() && (f[i] == "IN" || f[i] == "in")) ++i;
  if (i + 1 >= f.size() + 0 && i >= f.size())
    throw std::runtime_error("record type missing: " + text);
  auto type = typeFromName(f[i]);
  // The data word must exist before f[i + 1] is read below; the earlier count of three words does
  // not ensure it, since a TTL and class may have used some of them.
  if (!type || i + 1 >= f.size()) throw std::runtime_error("invalid record: " + text);
  r.type = *type;
  std::string data = f[i + 1];
  boost::system::error_code ec;
  if (r.type == rr::kA || r.type == rr::kAaaa) {
    auto a = boost::asio::ip::make_address(data, ec);
    // The address family has to agree with the record type: an IPv6 address in an A record is
    // refused, and so is IPv4 in AAAA.
    if (ec || a.is_v4() != (r.type == rr::kA)) throw std::runtime_error("invalid address: " + text);
    r = Record::fromAddress(r.name, a, r.ttl);
  } else if (r.type == rr::kCname || r.type == rr::kNs || r.type == rr::kPtr) {
    r.data = canonicalName(data);
  } else if (r.type == rr::kTxt) {
    std::string t = text.substr(text.find(f[i + 1]));
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    if (t.size() > 255) throw std::runtime_error("TXT data too long");
    // TXT data is stored in wire form, one length byte followed by the text, hence the limit of
    // 255. Quoted "hi" loses its quotes and becomes three bytes: 2, 'h', 'i'.
    r.data = std::string(1, static_cast<char>(t.size())) + t;
  } else {
    throw std::runtime_error("unsupported record type in: " + text);
  }
  return r;
}

// Builds one rule and, for a logical one, its whole subtree. The path is carried along only to
// locate errors. withAction is false for nested rules, so action members inside them are refused
// by the key check.
std::unique_ptr<DnsRule> DnsRule::parse(const option::DnsRule& e, const std::string& path,
                                        bool withAction) {
  const nlohmann::ordered_json encoded = option::encodeDnsRule(e);
  option::KeySet used = e.isLogical() ? kLogicalKeys : kOwnKeys;
  if (!e.isLogical()) used.insert(kQueryKeys.begin(), kQueryKeys.end());
  if (withAction) used.insert(kActionKeys.begin(), kActionKeys.end());
  // Judged on a route's answer: a rule of its own, not one inside a logical rule.
  if (withAction && !e.isLogical()) used.insert("ip_accept_any");
  // Runs before anything is built, so an unsupported condition stops the load instead of being
  // silently ignored and leaving a rule that matches too much.
  option::refuseUnusedMembers(encoded, used, path + ".");
  auto r = std::make_unique<DnsRule>();
  r->invert_ = e.invert;
  if (e.isLogical()) {
    r->logical_ = true;
    if (!e.mode.empty() && e.mode != "and" && e.mode != "or")
      throw std::runtime_error(path + ".mode: expected \"and\" or \"or\"");
    r->orMode_ = e.mode == "or";
    // An empty list must not get through: in match, an "and" without children would be true for
    // every query.
    if (e.rules.empty()) throw std::runtime_error(path + ".rules: expected a non-empty list");
    for (std::size_t i = 0; i < e.rules.size(); ++i)
      r->children_.push_back(parse(e.rules[i], path + ".rules[" + std::to_string(i) + "]", false));
  } else {
    const option::RuleMatchers& m = e.match;
    r->inbound_ = m.inbound;
    r->outbound_ = m.outbound;
    r->protocol_ = m.protocol;
    r->ruleSets_ = m.ruleSet;
    r->clashMode_ = m.clashMode;
    r->ipVersion_ = m.ipVersion;
    r->acceptAnyAddress_ = m.ipAcceptAny;
    if (r->ipVersion_ != 0 && r->ipVersion_ != 4 && r->ipVersion_ != 6)
      throw std::runtime_error(path + ".ip_version: expected 4 or 6");
    r->owner_ = route::OwnerMatcher(m, path);
    // With no query condition present, items_ stays empty and match skips that step entirely.
    bool conditions = false;
    for (const auto& [key, value] : encoded.items())
      conditions = conditions || kQueryKeys.contains(key);
    if (conditions) {
      option::HeadlessRule query;
      // Works on a copy, because owner_ and the other fields are taken from the full matchers
      // while the headless rule must not see the conditions cleared below.
      query.match = m;
      // The program conditions are the rule's own (owner_), on the owner the query comes with.
      query.match.processName.clear();
      query.match.processPath.clear();
      query.match.processPathRegex.clear();
      query.match.user.clear();
      query.match.userId.clear();
      query.match.ipAcceptAny = false;  // judged by the router, on the answer
      auto h = route::headlessRuleFrom(query, path);
      if (!h) throw std::runtime_error(h.error());
      r->items_ = std::move(*h);
    }
  }
  if (withAction) r->action_ = parseAction(e.action, path);
  return r;
}

// Tells whether this rule or any rule nested beneath it has program conditions, and so depends on
// ctx.process.
bool DnsRule::needsProcess() const {
  return !owner_.empty() || std::any_of(children_.begin(), children_.end(),
                                        [](const auto& c) { return c->needsProcess(); });
}

bool DnsRule::match(const Question& q, const QueryContext& ctx,
                    const route::RuleSetLookup* sets) const {
  bool m = true;
  if (logical_) {
    // "and" starts true and stops at the first child that fails; "or" starts false and stops at
    // the first that matches. Children have already applied their own invert, so only this node's
    // is applied on return.
    m = !orMode_;
    for (const auto& c : children_) {
      bool cm = c->match(q, ctx, sets);
      if (orMode_ && cm) {
        m = true;
        break;
      }
      if (!orMode_ && !cm) {
        m = false;
        break;
      }
    }
    return m != invert_;
  }
  if (!inbound_.empty()) m = m && in(inbound_, ctx.inbound);
  if (!outbound_.empty()) m = m && in(outbound_, ctx.outbound);
  if (!protocol_.empty()) m = m && in(protocol_, ctx.protocol);
  if (!clashMode_.empty()) {
    // Modes compare without regard to case, on copies. The cast to unsigned char is needed because
    // tolower is undefined for negative char values.
    auto a = clashMode_, b = ctx.clashMode;
    for (auto* s : {&a, &b})
      for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m = m && a == b;
  }
  m = m && owner_.matches(ctx.process);
  // The version is judged by the record type asked for, so a rule with ip_version 4 or 6 fails on
  // other types such as TXT.
  if (ipVersion_ == 4) m = m && q.type == rr::kA;
  if (ipVersion_ == 6) m = m && q.type == rr::kAaaa;
  if (m && items_) {
    route::MatchInput input;
    input.host = canonicalName(q.name);
    input.queryType = q.type;
    input.network = "udp";
    input.source = ctx.source;
    input.sourcePort = ctx.sourcePort;
    input.skipIp = true;  // no answer yet
    // Plain assignment is enough here, as the block is entered only while m is still true.
    m = route::matchRule(*items_, input);
  }
  if (m && !ruleSets_.empty()) {
    // One matching set suffices, but the conditions above must hold as well. Without a lookup, any
    // stays false and the rule counts as unmatched before invert.
    bool any = false;
    adapter::Metadata md;
    md.destination.domain = canonicalName(q.name);
    md.inbound = ctx.inbound;
    if (sets)
      for (const auto& t : ruleSets_)
        if (sets->match(t, md)) {
          any = true;
          break;
        }
    m = any;
  }
  // Invert flips the combined result, not each condition: an inverted rule with inbound and
  // protocol matches as soon as either one fails.
  return m != invert_;
}

}  // namespace engine::dns
