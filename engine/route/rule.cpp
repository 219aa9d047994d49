#include "engine/route/rule.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace engine::route {

namespace asio = boost::asio;
using adapter::Metadata;
using nlohmann::json;

namespace {

std::vector<std::string> listOf(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& x : v) out.push_back(x.get<std::string>());
  } else if (!v.is_null()) {
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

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

struct PortRange {
  uint16_t lo = 0, hi = 65535;
  bool contains(uint16_t p) const { return p >= lo && p <= hi; }
};

PortRange parsePortRange(const std::string& text, const std::string& path) {
  auto colon = text.find(':');
  if (colon == std::string::npos) throw std::runtime_error(path + ": bad port range " + text);
  auto num = [&](const std::string& s, uint16_t dflt) -> uint16_t {
    if (s.empty()) return dflt;
    std::size_t used = 0;
    unsigned long v = 0;
    try {
      v = std::stoul(s, &used);
    } catch (...) {
      throw std::runtime_error(path + ": bad port range " + text);
    }
    if (used != s.size() || v > 65535) throw std::runtime_error(path + ": bad port range " + text);
    return static_cast<uint16_t>(v);
  };
  PortRange r{num(text.substr(0, colon), 0), num(text.substr(colon + 1), 65535)};
  if (r.lo > r.hi) throw std::runtime_error(path + ": bad port range " + text);
  return r;
}

const std::string& hostOf(const Metadata& m) {
  return !m.destination.domain.empty() ? m.destination.domain : m.sniffedHost;
}

class DefaultRule final : public Rule {
 public:
  DefaultRule(const json& e, const std::string& path) {
    invert_ = e.value("invert", false);
    for (auto it = e.begin(); it != e.end(); ++it) {
      const std::string& k = it.key();
      const json& v = it.value();
      if (k == "inbound") inbound_ = listOf(v);
      else if (k == "network") network_ = listOf(v);
      else if (k == "protocol") protocol_ = listOf(v);
      else if (k == "auth_user") users_ = listOf(v);
      else if (k == "domain") for (auto& d : listOf(v)) domain_.push_back(lower(d));
      else if (k == "domain_suffix") for (auto& d : listOf(v)) suffix_.push_back(lower(d));
      else if (k == "domain_keyword") for (auto& d : listOf(v)) keyword_.push_back(lower(d));
      else if (k == "domain_regex") {
        for (auto& d : listOf(v)) {
          try {
            regex_.emplace_back(d, std::regex::ECMAScript | std::regex::optimize);
          } catch (const std::regex_error&) {
            throw std::runtime_error(path + ".domain_regex: bad expression " + d);
          }
        }
      } else if (k == "ip_cidr") for (auto& c : listOf(v)) cidr_.push_back(parseCidr(c, path));
      else if (k == "source_ip_cidr") for (auto& c : listOf(v)) srcCidr_.push_back(parseCidr(c, path));
      else if (k == "ip_is_private") ipPrivate_ = v.get<bool>();
      else if (k == "source_ip_is_private") srcPrivate_ = v.get<bool>();
      else if (k == "port") ports_ = portsOf(v);
      else if (k == "source_port") srcPorts_ = portsOf(v);
      else if (k == "port_range") for (auto& r : listOf(v)) ranges_.push_back(parsePortRange(r, path));
      else if (k == "source_port_range") for (auto& r : listOf(v)) srcRanges_.push_back(parsePortRange(r, path));
      else if (k == "rule_set") ruleSets_ = listOf(v);
      else if (k == "clash_mode") clashMode_ = lower(v.get<std::string>());
      else if (k == "ip_version") ipVersion_ = v.get<int>();
      else if (k == "invert" || k == "action" || k == "outbound" || k == "type" ||
               k == "method" || k == "no_drop" || k == "strategy" || k == "server" ||
               k == "sniffer" || k == "timeout" || k == "override_address" ||
               k == "override_port" || k == "rule_set_ipcidr_match_source" ||
               k == "rule_set_ip_cidr_match_source" || k == "udp_disable_domain_unmapping" ||
               k == "udp_connect" || k == "udp_timeout" || k == "network_strategy" ||
               k == "fallback_delay" || k == "tls_fragment" || k == "tls_record_fragment")
        continue;
      else throw std::runtime_error(path + ": matcher \"" + k + "\" is not supported");
    }
  }

  bool match(const Metadata& m, const MatchContext& ctx) const override {
    return matchPlain(m, ctx) != invert_;
  }

 private:
  static std::vector<uint16_t> portsOf(const json& v) {
    std::vector<uint16_t> out;
    if (v.is_array()) {
      for (const auto& x : v) out.push_back(x.get<uint16_t>());
    } else {
      out.push_back(v.get<uint16_t>());
    }
    return out;
  }
  static bool in(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  }

  bool destinationMatches(const Metadata& m, const MatchContext& ctx, bool& present) const {
    present = !domain_.empty() || !suffix_.empty() || !keyword_.empty() || !regex_.empty() ||
              !cidr_.empty() || ipPrivate_ || !ruleSets_.empty();
    std::string host = lower(hostOf(m));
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
    if (!network_.empty() &&
        !in(network_, m.network == adapter::Network::kTcp ? "tcp" : "udp"))
      return false;
    if (!protocol_.empty() && !in(protocol_, m.protocol)) return false;
    if (!users_.empty() && !in(users_, m.user)) return false;
    if (!clashMode_.empty() && lower(ctx.clashMode) != clashMode_) return false;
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
      for (const auto& r : ranges_) ok = ok || r.contains(m.destination.port);
      if (!ok) return false;
    }
    if (!srcPorts_.empty() || !srcRanges_.empty()) {
      bool ok = std::find(srcPorts_.begin(), srcPorts_.end(), m.source.port) != srcPorts_.end();
      for (const auto& r : srcRanges_) ok = ok || r.contains(m.source.port);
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
  std::string clashMode_;
  int ipVersion_ = 0;
};

class LogicalRule final : public Rule {
 public:
  LogicalRule(const json& e, const std::string& path) {
    std::string mode = e.value("mode", "and");
    if (mode != "and" && mode != "or") throw std::runtime_error(path + ": bad mode " + mode);
    or_ = mode == "or";
    invert_ = e.value("invert", false);
    if (!e.contains("rules") || !e["rules"].is_array() || e["rules"].empty()) {
      throw std::runtime_error(path + ": a logical rule needs rules");
    }
    int i = 0;
    for (const auto& r : e["rules"]) {
      children_.push_back(parseRule(r, path + ".rules[" + std::to_string(i++) + "]", false));
      for (auto& t : children_.back()->ruleSetTags()) ruleSets_.push_back(t);
    }
  }
  bool match(const Metadata& m, const MatchContext& ctx) const override {
    bool r = !or_;
    for (const auto& c : children_) {
      bool v = c->match(m, ctx);
      if (or_ && v) { r = true; break; }
      if (!or_ && !v) { r = false; break; }
    }
    return r != invert_;
  }

 private:
  bool or_ = false;
  bool invert_ = false;
  std::vector<std::unique_ptr<Rule>> children_;
};

RuleAction parseAction(const json& e, const std::string& path) {
  RuleAction a;
  std::string kind = e.value("action", std::string());
  if (kind.empty()) kind = e.contains("outbound") ? "route" : "";
  if (kind == "route") {
    a.kind = ActionKind::kRoute;
    a.outbound = e.value("outbound", std::string());
    if (a.outbound.empty()) throw std::runtime_error(path + ": route action without outbound");
  } else if (kind == "reject") {
    a.kind = ActionKind::kReject;
    a.rejectDrop = e.value("method", std::string("default")) == "drop";
  } else if (kind == "hijack-dns") {
    a.kind = ActionKind::kHijackDns;
  } else if (kind == "sniff") {
    a.kind = ActionKind::kSniff;
    if (e.contains("sniffer")) a.sniffers = listOf(e["sniffer"]);
  } else if (kind == "resolve") {
    a.kind = ActionKind::kResolve;
    a.strategy = parseDomainStrategy(e.value("strategy", std::string()));
  } else if (kind == "route-options") {
    a.kind = ActionKind::kRouteOptions;
  } else {
    throw std::runtime_error(path + ": " + (kind.empty() ? std::string("rule without action")
                                                         : "action \"" + kind + "\" is not supported"));
  }
  if (e.contains("override_address")) a.overrideAddress = e["override_address"].get<std::string>();
  if (e.contains("override_port")) a.overridePort = e["override_port"].get<uint16_t>();
  return a;
}

}  // namespace

std::vector<std::string> Rule::ruleSetTags() const { return ruleSets_; }

std::unique_ptr<Rule> parseRule(const json& entry, const std::string& path, bool withAction) {
  if (!entry.is_object()) throw std::runtime_error(path + ": expected object");
  std::unique_ptr<Rule> r;
  try {
    if (entry.value("type", std::string()) == "logical") {
      r = std::make_unique<LogicalRule>(entry, path);
    } else {
      r = std::make_unique<DefaultRule>(entry, path);
    }
    if (withAction) r->action_ = parseAction(entry, path);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  r->text_ = entry.dump();
  return r;
}

adapter::DomainStrategy parseDomainStrategy(const std::string& text) {
  using adapter::DomainStrategy;
  if (text.empty() || text == "as_is") return DomainStrategy::kAsIs;
  if (text == "prefer_ipv4") return DomainStrategy::kPreferIpv4;
  if (text == "prefer_ipv6") return DomainStrategy::kPreferIpv6;
  if (text == "ipv4_only") return DomainStrategy::kIpv4Only;
  if (text == "ipv6_only") return DomainStrategy::kIpv6Only;
  throw std::runtime_error("unknown domain strategy " + text);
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
