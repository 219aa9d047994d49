#include "engine/route/rule.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "base/ascii_case.h"
#include "engine/option/address.h"
#include "engine/option/codec.h"
#include "engine/option/members.h"
#include "engine/route/owner_matcher.h"
#include "engine/route/ruleset_rule.h"

namespace engine::route {

namespace asio = boost::asio;
using adapter::Metadata;

namespace {

asio::ip::address normalise(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

struct Cidr {
  asio::ip::address base;
  unsigned bits = 0;
  bool contains(const asio::ip::address& raw) const {
    auto a = normalise(raw);
    if (a.is_v4() != base.is_v4()) return false;
    auto cmp = [&](const unsigned char* x, const unsigned char* y, unsigned n) {
      unsigned full = n / 8;
      if (std::memcmp(x, y, full) != 0) return false;
      unsigned rest = n % 8;
      if (!rest) return true;
      unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      return (x[full] & mask) == (y[full] & mask);
    };
    if (a.is_v4()) {
      auto x = a.to_v4().to_bytes(), y = base.to_v4().to_bytes();
      return cmp(x.data(), y.data(), bits);
    }
    auto x = a.to_v6().to_bytes(), y = base.to_v6().to_bytes();
    return cmp(x.data(), y.data(), bits);
  }
};

Cidr parseCidr(const std::string& text, const std::string& path) {
  auto slash = text.find('/');
  boost::system::error_code ec;
  Cidr c;
  c.base = normalise(asio::ip::make_address(text.substr(0, slash), ec));
  if (ec) throw std::runtime_error(path + ": bad address prefix " + text);
  unsigned max = c.base.is_v4() ? 32 : 128;
  c.bits = max;
  if (slash != std::string::npos) {
    try {
      std::size_t used = 0;
      int b = std::stoi(text.substr(slash + 1), &used);
      if (used != text.size() - slash - 1 || b < 0 || static_cast<unsigned>(b) > max) throw 0;
      c.bits = static_cast<unsigned>(b);
    } catch (...) {
      throw std::runtime_error(path + ": bad address prefix " + text);
    }
  }
  return c;
}

PortRange portRangeOf(const std::string& text, const std::string& path) {
  auto range = parsePortRange(text);
  if (!range) throw std::runtime_error(path + ": bad port range " + text);
  return *range;
}

bool inRange(const PortRange& r, uint16_t port) { return port >= r.from && port <= r.to; }

const std::string& hostOf(const Metadata& m) {
  return !m.destination.domain.empty() ? m.destination.domain : m.sniffedHost;
}

class DefaultRule final : public Rule {
 public:
  DefaultRule(const option::RuleMatchers& m, bool invert, const std::string& path) {
    invert_ = invert;
    inbound_ = m.inbound;
    network_ = m.network;
    protocol_ = m.protocol;
    users_ = m.authUser;
    for (const auto& d : m.domain) domain_.push_back(base::asciiLower(d));
    for (const auto& d : m.domainSuffix) suffix_.push_back(base::asciiLower(d));
    for (const auto& d : m.domainKeyword) keyword_.push_back(base::asciiLower(d));
    for (const auto& d : m.domainRegex) {
      try {
        regex_.emplace_back(d, std::regex::ECMAScript | std::regex::optimize);
      } catch (const std::regex_error&) {
        throw std::runtime_error(path + ".domain_regex: bad expression " + d);
      }
    }
    for (const auto& c : m.ipCidr) cidr_.push_back(parseCidr(c, path));
    for (const auto& c : m.sourceIpCidr) srcCidr_.push_back(parseCidr(c, path));
    ipPrivate_ = m.ipIsPrivate;
    srcPrivate_ = m.sourceIpIsPrivate;
    ports_ = m.port;
    srcPorts_ = m.sourcePort;
    for (const auto& r : m.portRange) ranges_.push_back(portRangeOf(r, path));
    for (const auto& r : m.sourcePortRange) srcRanges_.push_back(portRangeOf(r, path));
    ruleSets_ = m.ruleSet;
    owner_ = OwnerMatcher(m, path);
    clashMode_ = base::asciiLower(m.clashMode);
    ipVersion_ = m.ipVersion;
    if (ipVersion_ != 0 && ipVersion_ != 4 && ipVersion_ != 6) {
      throw std::runtime_error(path + ".ip_version: expected 4 or 6");
    }
  }

  bool match(const Metadata& m, const MatchContext& ctx) const override {
    return matchPlain(m, ctx) != invert_;
  }
  bool needsProcess() const override { return !owner_.empty(); }

 private:
  static bool in(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  }

  bool destinationMatches(const Metadata& m, const MatchContext& ctx, bool& present) const {
    present = !domain_.empty() || !suffix_.empty() || !keyword_.empty() || !regex_.empty() ||
              !cidr_.empty() || ipPrivate_ || !ruleSets_.empty();
    std::string host = base::asciiLower(hostOf(m));
    if (!host.empty()) {
      if (!host.empty() && host.back() == '.') host.pop_back();
      if (in(domain_, host)) return true;
      for (const auto& s : suffix_) {
        // ".example.com" matches only below it; "example.com" matches itself and below.
        if (!s.empty() && s.front() == '.') {
          if (host.size() > s.size() && host.ends_with(s)) return true;
        } else if (host == s || (host.size() > s.size() && host.ends_with(s) &&
                                 host[host.size() - s.size() - 1] == '.')) {
          return true;
        }
      }
      for (const auto& k : keyword_)
        if (host.find(k) != std::string::npos) return true;
      for (const auto& r : regex_)
        if (std::regex_search(host, r)) return true;
    }
    if (m.destination.hasAddr()) {
      for (const auto& c : cidr_)
        if (c.contains(m.destination.addr)) return true;
      if (ipPrivate_ && isPrivateAddress(m.destination.addr)) return true;
    }
    if (ctx.ruleSets) {
      for (const auto& t : ruleSets_)
        if (ctx.ruleSets->match(t, m)) return true;
    }
    return false;
  }

  bool matchPlain(const Metadata& m, const MatchContext& ctx) const {
    if (!inbound_.empty() && !in(inbound_, m.inbound)) return false;
    if (!network_.empty() && !in(network_, m.network == adapter::Network::kTcp ? "tcp" : "udp"))
      return false;
    if (!protocol_.empty() && !in(protocol_, m.protocol)) return false;
    if (!users_.empty() && !in(users_, m.user)) return false;
    if (!clashMode_.empty() && base::asciiLower(ctx.clashMode) != clashMode_) return false;
    if (!owner_.matches(m.process)) return false;
    if (ipVersion_) {
      if (!m.destination.hasAddr()) return false;
      if ((ipVersion_ == 4) != normalise(m.destination.addr).is_v4()) return false;
    }
    bool present = false;
    bool dst = destinationMatches(m, ctx, present);
    if (present && !dst) return false;
    if (!srcCidr_.empty() || srcPrivate_) {
      bool ok = false;
      for (const auto& c : srcCidr_) ok = ok || c.contains(m.source.addr);
      if (srcPrivate_ && isPrivateAddress(m.source.addr)) ok = true;
      if (!ok) return false;
    }
    if (!ports_.empty() || !ranges_.empty()) {
      bool ok = std::find(ports_.begin(), ports_.end(), m.destination.port) != ports_.end();
      for (const auto& r : ranges_) ok = ok || inRange(r, m.destination.port);
      if (!ok) return false;
    }
    if (!srcPorts_.empty() || !srcRanges_.empty()) {
      bool ok = std::find(srcPorts_.begin(), srcPorts_.end(), m.source.port) != srcPorts_.end();
      for (const auto& r : srcRanges_) ok = ok || inRange(r, m.source.port);
      if (!ok) return false;
    }
    return true;
  }

  bool invert_ = false;
  std::vector<std::string> inbound_, network_, protocol_, users_;
  std::vector<std::string> domain_, suffix_, keyword_;
  std::vector<std::regex> regex_;
  std::vector<Cidr> cidr_, srcCidr_;
  bool ipPrivate_ = false, srcPrivate_ = false;
  std::vector<uint16_t> ports_, srcPorts_;
  std::vector<PortRange> ranges_, srcRanges_;
  OwnerMatcher owner_;
  std::string clashMode_;
  int ipVersion_ = 0;
};

class LogicalRule final : public Rule {
 public:
  LogicalRule(const option::RouteRule& e, const std::string& path) {
    const std::string mode = e.mode.empty() ? std::string("and") : e.mode;
    if (mode != "and" && mode != "or") throw std::runtime_error(path + ": bad mode " + mode);
    or_ = mode == "or";
    invert_ = e.invert;
    if (e.rules.empty()) throw std::runtime_error(path + ": a logical rule needs rules");
    for (std::size_t i = 0; i < e.rules.size(); ++i) {
      children_.push_back(parseRule(e.rules[i], path + ".rules[" + std::to_string(i) + "]", false));
      for (auto& t : children_.back()->ruleSetTags()) ruleSets_.push_back(t);
    }
  }
  bool match(const Metadata& m, const MatchContext& ctx) const override {
    bool r = !or_;
    for (const auto& c : children_) {
      bool v = c->match(m, ctx);
      if (or_ && v) {
        r = true;
        break;
      }
      if (!or_ && !v) {
        r = false;
        break;
      }
    }
    return r != invert_;
  }
  bool needsProcess() const override {
    for (const auto& c : children_)
      if (c->needsProcess()) return true;
    return false;
  }

 private:
  bool or_ = false;
  bool invert_ = false;
  std::vector<std::unique_ptr<Rule>> children_;
};

RuleAction parseAction(const option::RouteRuleAction& e, const std::string& path) {
  RuleAction a;
  std::string kind = e.action;
  if (kind.empty()) kind = !e.outbound.empty() ? "route" : "";
  if (kind == "route") {
    a.kind = ActionKind::kRoute;
    a.outbound = e.outbound;
    if (a.outbound.empty()) throw std::runtime_error(path + ": route action without outbound");
  } else if (kind == "reject") {
    a.kind = ActionKind::kReject;
    if (!e.method.empty() && e.method != "default" && e.method != "drop") {
      throw std::runtime_error(path + ".method: unknown reject method " + e.method);
    }
    a.rejectDrop = e.method == "drop";
  } else if (kind == "hijack-dns") {
    a.kind = ActionKind::kHijackDns;
  } else if (kind == "sniff") {
    a.kind = ActionKind::kSniff;
    a.sniffers = e.sniffer;
    if (e.timeout.count() > 0) {
      a.sniffTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(e.timeout);
    }
  } else if (kind == "resolve") {
    a.kind = ActionKind::kResolve;
    a.strategy = adapter::fromOption(e.strategy);
    a.server = e.server;
    a.resolveTuning.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(e.timeout);
    a.resolveTuning.disableCache = e.disableCache;
    a.resolveTuning.rewriteTtl = e.rewriteTtl;
    if (!e.clientSubnet.empty() && !option::isIpAddressOrPrefix(e.clientSubnet))
      throw std::runtime_error(path +
                               ".client_subnet: not an IP address or prefix: " + e.clientSubnet);
    a.resolveTuning.clientSubnet = e.clientSubnet;
    a.resolveTuning.noStale = e.disableOptimisticCache;
  } else if (kind == "route-options") {
    a.kind = ActionKind::kRouteOptions;
  } else {
    throw std::runtime_error(path + ": " +
                             (kind.empty() ? std::string("rule without action")
                                           : "action \"" + kind + "\" is not supported"));
  }
  if (!e.overrideAddress.empty()) a.overrideAddress = e.overrideAddress;
  if (e.overridePort != 0) a.overridePort = e.overridePort;
  a.tlsFragment = e.tlsFragment;
  a.tlsRecordFragment = e.tlsRecordFragment;
  if (e.tlsFragmentFallbackDelay.count() > 0) {
    a.tlsFragmentFallbackDelay =
        std::chrono::duration_cast<std::chrono::milliseconds>(e.tlsFragmentFallbackDelay);
  }
  return a;
}

// The members of a route rule this router runs; every other member a rule sets is refused.
const option::KeySet& defaultRuleKeys() {
  static const option::KeySet keys{"invert",
                                   "inbound",
                                   "ip_version",
                                   "network",
                                   "auth_user",
                                   "protocol",
                                   "domain",
                                   "domain_suffix",
                                   "domain_keyword",
                                   "domain_regex",
                                   "source_ip_cidr",
                                   "source_ip_is_private",
                                   "ip_cidr",
                                   "ip_is_private",
                                   "source_port",
                                   "source_port_range",
                                   "port",
                                   "port_range",
                                   "clash_mode",
                                   "rule_set",
                                   "process_name",
                                   "process_path",
                                   "process_path_regex",
                                   "user",
                                   "user_id"};
  return keys;
}
const option::KeySet& logicalRuleKeys() {
  static const option::KeySet keys{"invert", "mode", "rules"};
  return keys;
}
const option::KeySet& actionKeys() {
  static const option::KeySet keys{"action",
                                   "outbound",
                                   "override_address",
                                   "override_port",
                                   "method",
                                   "sniffer",
                                   "timeout",
                                   "strategy",
                                   "server",
                                   "tls_fragment",
                                   "tls_record_fragment",
                                   "tls_fragment_fallback_delay",
                                   "disable_cache",
                                   "rewrite_ttl",
                                   "client_subnet",
                                   "disable_optimistic_cache"};
  return keys;
}

}  // namespace

std::vector<std::string> Rule::ruleSetTags() const { return ruleSets_; }

std::unique_ptr<Rule> parseRule(const option::RouteRule& entry, const std::string& path,
                                bool withAction) {
  const nlohmann::ordered_json encoded = option::encodeRouteRule(entry);
  option::KeySet used = entry.isLogical() ? logicalRuleKeys() : defaultRuleKeys();
  if (withAction) used.insert(actionKeys().begin(), actionKeys().end());
  option::refuseUnusedMembers(encoded, used, path + ".");
  std::unique_ptr<Rule> r;
  if (entry.isLogical()) {
    r = std::make_unique<LogicalRule>(entry, path);
  } else {
    r = std::make_unique<DefaultRule>(entry.match, entry.invert, path);
  }
  if (withAction) r->action_ = parseAction(entry.action, path);
  r->text_ = encoded.dump();
  return r;
}

bool isPrivateAddress(const asio::ip::address& raw) {
  auto a = normalise(raw);
  if (a.is_unspecified()) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 100 && (b[1] & 0xc0) == 64);
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  return v6.is_loopback() || v6.is_link_local() || (b[0] & 0xfe) == 0xfc;
}

}  // namespace engine::route
