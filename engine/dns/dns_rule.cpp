#include "engine/dns/dns_rule.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "engine/route/ruleset_source.h"

namespace engine::dns {

using nlohmann::json;

namespace {

std::vector<std::string> stringList(const json& v, const std::string& path) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  else if (v.is_array())
    for (const auto& x : v) {
      if (!x.is_string()) throw std::runtime_error(path + ": expected strings");
      out.push_back(x.get<std::string>());
    }
  else throw std::runtime_error(path + ": expected a string or a list");
  return out;
}

bool in(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

const std::vector<std::string> kActionKeys{"action", "server", "strategy", "disable_cache",
                                           "rewrite_ttl", "client_subnet", "method", "no_drop",
                                           "rcode", "answer", "ns", "extra"};

DnsAction parseAction(const json& e, const std::string& path) {
  DnsAction a;
  std::string kind = e.contains("action") ? e["action"].get<std::string>() : "route";
  auto str = [&](const char* k) {
    return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string();
  };
  if (kind == "route" || kind == "route-options") {
    a.kind = kind == "route" ? DnsAction::kRoute : DnsAction::kRouteOptions;
    a.server = str("server");
    if (a.kind == DnsAction::kRoute && a.server.empty())
      throw std::runtime_error(path + ".server: missing");
    if (!str("strategy").empty()) a.strategy = route::parseDomainStrategy(str("strategy"));
    if (e.contains("disable_cache")) a.disableCache = e["disable_cache"].get<bool>();
    if (e.contains("rewrite_ttl") && !e["rewrite_ttl"].is_null())
      a.rewriteTtl = e["rewrite_ttl"].get<uint32_t>();
    if (!str("client_subnet").empty()) {
      a.clientSubnet = ClientSubnet::parse(str("client_subnet"));
      if (!a.clientSubnet)
        throw std::runtime_error(path + ".client_subnet: not an IP address or prefix: " +
                                 str("client_subnet"));
    }
  } else if (kind == "reject") {
    a.kind = DnsAction::kReject;
    auto method = str("method");
    if (!method.empty() && method != "default" && method != "drop")
      throw std::runtime_error(path + ".method: unknown reject method " + method);
    a.drop = method == "drop";
  } else if (kind == "predefined") {
    a.kind = DnsAction::kPredefined;
    if (!str("rcode").empty()) {
      auto c = rcodeFromName(str("rcode"));
      if (!c) throw std::runtime_error(path + ".rcode: unknown answer code " + str("rcode"));
      a.rcode = *c;
    }
    for (auto [key, out] : {std::pair{"answer", &a.answer}, std::pair{"ns", &a.ns},
                            std::pair{"extra", &a.extra}}) {
      if (!e.contains(key)) continue;
      for (const auto& t : stringList(e[key], path + "." + key)) {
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

}  // namespace

Record parseRecordText(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 3) throw std::runtime_error("record needs a name, a type and data: " + text);
  Record r;
  r.name = canonicalName(f[0]);
  r.ttl = 600;
  std::size_t i = 1;
  if (std::all_of(f[i].begin(), f[i].end(), ::isdigit)) r.ttl = static_cast<uint32_t>(std::stoul(f[i++]));
  if (i < f.size() && (f[i] == "IN" || f[i] == "in")) ++i;
  if (i + 1 >= f.size() + 0 && i >= f.size()) throw std::runtime_error("record type missing: " + text);
  auto type = typeFromName(f[i]);
  if (!type || i + 1 >= f.size()) throw std::runtime_error("invalid record: " + text);
  r.type = *type;
  std::string data = f[i + 1];
  boost::system::error_code ec;
  if (r.type == rr::kA || r.type == rr::kAaaa) {
    auto a = boost::asio::ip::make_address(data, ec);
    if (ec || a.is_v4() != (r.type == rr::kA)) throw std::runtime_error("invalid address: " + text);
    r = Record::fromAddress(r.name, a, r.ttl);
  } else if (r.type == rr::kCname || r.type == rr::kNs || r.type == rr::kPtr) {
    r.data = canonicalName(data);
  } else if (r.type == rr::kTxt) {
    std::string t = text.substr(text.find(f[i + 1]));
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    if (t.size() > 255) throw std::runtime_error("TXT data too long");
    r.data = std::string(1, static_cast<char>(t.size())) + t;
  } else {
    throw std::runtime_error("unsupported record type in: " + text);
  }
  return r;
}

std::unique_ptr<DnsRule> DnsRule::parse(const json& e, const std::string& path, bool withAction) {
  if (!e.is_object()) throw std::runtime_error(path + ": expected an object");
  auto r = std::make_unique<DnsRule>();
  r->invert_ = e.contains("invert") && e["invert"].is_boolean() && e["invert"].get<bool>();
  std::string type = e.contains("type") && e["type"].is_string() ? e["type"].get<std::string>() : "";
  if (type == "logical") {
    r->logical_ = true;
    r->orMode_ = e.contains("mode") && e["mode"] == "or";
    if (!e.contains("rules") || !e["rules"].is_array() || e["rules"].empty())
      throw std::runtime_error(path + ".rules: expected a non-empty list");
    for (std::size_t i = 0; i < e["rules"].size(); ++i)
      r->children_.push_back(parse(e["rules"][i], path + ".rules[" + std::to_string(i) + "]", false));
  } else {
    json items = json::object();
    for (const auto& [k, v] : e.items()) {
      std::string p = path + "." + k;
      if (k == "type" || k == "invert" || in(kActionKeys, k)) continue;
      if (k == "inbound") r->inbound_ = stringList(v, p);
      else if (k == "outbound") r->outbound_ = stringList(v, p);
      else if (k == "rule_set") r->ruleSets_ = stringList(v, p);
      else if (k == "clash_mode") r->clashMode_ = v.get<std::string>();
      else if (k == "ip_version") r->ipVersion_ = v.get<int>();
      else if (k == "rule_set_ipcidr_match_source" || k == "rule_set_ip_cidr_match_source" ||
               k == "rule_set_ip_cidr_accept_empty" || k == "ip_accept_any")
        continue;
      else items[k] = v;
    }
    if (!items.empty()) {
      auto h = route::parseHeadlessRule(items, path);
      if (!h) throw std::runtime_error(h.error());
      r->items_ = std::move(*h);
    }
  }
  if (withAction) r->action_ = parseAction(e, path);
  return r;
}

bool DnsRule::match(const Question& q, const QueryContext& ctx,
                    const route::RuleSetLookup* sets) const {
  bool m = true;
  if (logical_) {
    m = !orMode_;
    for (const auto& c : children_) {
      bool cm = c->match(q, ctx, sets);
      if (orMode_ && cm) { m = true; break; }
      if (!orMode_ && !cm) { m = false; break; }
    }
    return m != invert_;
  }
  if (!inbound_.empty()) m = m && in(inbound_, ctx.inbound);
  if (!outbound_.empty()) m = m && in(outbound_, ctx.outbound);
  if (!clashMode_.empty()) {
    auto a = clashMode_, b = ctx.clashMode;
    for (auto* s : {&a, &b})
      for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m = m && a == b;
  }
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
    m = route::matchRule(*items_, input);
  }
  if (m && !ruleSets_.empty()) {
    bool any = false;
    adapter::Metadata md;
    md.destination.domain = canonicalName(q.name);
    md.inbound = ctx.inbound;
    if (sets)
      for (const auto& t : ruleSets_)
        if (sets->match(t, md)) { any = true; break; }
    m = any;
  }
  return m != invert_;
}

}  // namespace engine::dns
