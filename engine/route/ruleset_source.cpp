#include "engine/route/ruleset_source.h"

#include <algorithm>
#include <cctype>

#include "engine/adapter/dns_message.h"
#include "engine/option/nesting_limit.h"

namespace engine::route {

namespace {

using json = nlohmann::json;
using Err = std::unexpected<std::string>;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A value that may be one item or a list of items.
template <class F>
std::expected<void, std::string> eachItem(const json& v, const std::string& path, F&& f) {
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = f(v[i], path + "[" + std::to_string(i) + "]"); !r) return r;
    return {};
  }
  return f(v, path);
}

std::expected<void, std::string> strings(const json& v, const std::string& path,
                                         std::vector<std::string>& out) {
  return eachItem(v, path, [&](const json& x, const std::string& p) -> std::expected<void, std::string> {
    if (!x.is_string()) return Err(p + ": expected a string");
    out.push_back(x.get<std::string>());
    return {};
  });
}

std::expected<void, std::string> ports(const json& v, const std::string& path,
                                       std::vector<uint16_t>& out) {
  return eachItem(v, path, [&](const json& x, const std::string& p) -> std::expected<void, std::string> {
    if (!x.is_number_unsigned() || x.get<uint64_t>() > 65535) return Err(p + ": expected a port");
    out.push_back(x.get<uint16_t>());
    return {};
  });
}

std::expected<void, std::string> domains(const json& v, const std::string& path, StringSet& out,
                                         bool suffix, DomainSet* set) {
  std::vector<std::string> list;
  if (auto r = strings(v, path, list); !r) return r;
  for (auto& s : list) {
    if (s.empty()) return Err(path + ": empty domain");
    for (unsigned char c : s)
      if (c < 0x20) return Err(path + ": control character in domain");
    s = lower(std::move(s));
    if (suffix && s.front() == '.') set->byteSuffix.insert(s);
    else out.insert(s);
  }
  return {};
}

std::expected<void, std::string> cidrs(const json& v, const std::string& path, IpSet& out) {
  std::vector<std::string> list;
  if (auto r = strings(v, path, list); !r) return r;
  for (const auto& s : list)
    if (!out.addCidr(s)) return Err(path + ": invalid IP address or prefix: " + s);
  out.normalize();
  return {};
}

std::expected<void, std::string> boolean(const json& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return Err(path + ": expected true or false");
  out = v.get<bool>();
  return {};
}

std::expected<void, std::string> queryTypes(const json& v, const std::string& path,
                                            std::vector<uint16_t>& out) {
  return eachItem(v, path, [&](const json& x, const std::string& p) -> std::expected<void, std::string> {
    if (x.is_number_unsigned() && x.get<uint64_t>() <= 65535) {
      out.push_back(x.get<uint16_t>());
      return {};
    }
    if (x.is_string())
      if (auto t = dns::typeFromName(x.get<std::string>())) {
        out.push_back(*t);
        return {};
      }
    return Err(p + ": unknown DNS query type");
  });
}

std::expected<void, std::string> networkTypes(const json& v, const std::string& path,
                                              std::vector<uint8_t>& out) {
  static const std::vector<std::string> kNames{"wifi", "cellular", "ethernet", "other"};
  return eachItem(v, path, [&](const json& x, const std::string& p) -> std::expected<void, std::string> {
    if (x.is_string()) {
      auto it = std::find(kNames.begin(), kNames.end(), x.get<std::string>());
      if (it != kNames.end()) {
        out.push_back(static_cast<uint8_t>(it - kNames.begin()));
        return {};
      }
    }
    return Err(p + ": unknown network type");
  });
}

json listOrOne(const std::vector<std::string>& v) {
  return v.size() == 1 ? json(v[0]) : json(v);
}

std::vector<std::string> sorted(const StringSet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

nlohmann::ordered_json writeRule(const HeadlessRule& r) {
  // The source form has no key for filter patterns: leaving them out would change the set.
  if (!r.filter.empty())
    throw std::invalid_argument("filter-list patterns have no source form; keep the binary file");
  nlohmann::ordered_json j;
  if (r.logical) {
    j["type"] = "logical";
    j["mode"] = r.orMode ? "or" : "and";
    j["rules"] = nlohmann::ordered_json::array();
    for (const auto& c : r.rules) j["rules"].push_back(writeRule(c));
    if (r.invert) j["invert"] = true;
    return j;
  }
  auto put = [&](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = listOrOne(v);
  };
  if (!r.queryType.empty()) j["query_type"] = r.queryType;
  put("network", r.network);
  // Byte suffixes with a dot before a listed exact name fold back into a label suffix.
  std::vector<std::string> domain, suffix;
  StringSet folded;
  for (const auto& s : r.domain.byteSuffix)
    if (s.size() > 1 && s[0] == '.' && r.domain.exact.count(s.substr(1))) folded.insert(s.substr(1));
  for (const auto& s : sorted(r.domain.exact))
    if (!folded.count(s)) domain.push_back(s);
  for (const auto& s : sorted(r.domain.labelSuffix)) suffix.push_back(s);
  for (const auto& s : sorted(folded)) suffix.push_back(s);
  for (const auto& s : sorted(r.domain.byteSuffix))
    if (!(s.size() > 1 && s[0] == '.' && folded.count(s.substr(1)))) suffix.push_back(s);
  std::sort(suffix.begin(), suffix.end());
  put("domain", domain);
  put("domain_suffix", suffix);
  put("domain_keyword", r.domainKeyword);
  put("domain_regex", r.domainRegex);
  put("source_ip_cidr", r.sourceIpCidr.toCidrs());
  put("ip_cidr", r.ipCidr.toCidrs());
  if (!r.sourcePort.empty()) j["source_port"] = r.sourcePort;
  put("source_port_range", r.sourcePortRange);
  if (!r.port.empty()) j["port"] = r.port;
  put("port_range", r.portRange);
  put("process_name", r.processName);
  put("process_path", r.processPath);
  put("process_path_regex", r.processPathRegex);
  put("package_name", r.packageName);
  if (!r.networkType.empty()) {
    static const char* kNames[] = {"wifi", "cellular", "ethernet", "other"};
    std::vector<std::string> v;
    for (auto t : r.networkType) v.push_back(t < 4 ? kNames[t] : "other");
    put("network_type", v);
  }
  if (r.networkIsExpensive) j["network_is_expensive"] = true;
  if (r.networkIsConstrained) j["network_is_constrained"] = true;
  put("wifi_ssid", r.wifiSsid);
  put("wifi_bssid", r.wifiBssid);
  if (r.invert) j["invert"] = true;
  return j;
}

}  // namespace

std::expected<HeadlessRule, std::string> parseHeadlessRule(const json& j, const std::string& path) {
  if (!j.is_object()) return Err(path + ": expected an object");
  HeadlessRule r;
  std::string type = j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
  if (j.contains("type") && !j["type"].is_string()) return Err(path + ".type: expected a string");
  if (type == "logical") {
    r.logical = true;
    for (const auto& [k, v] : j.items()) {
      std::string p = path + "." + k;
      if (k == "type") continue;
      if (k == "mode") {
        if (!v.is_string() || (v != "and" && v != "or")) return Err(p + ": expected \"and\" or \"or\"");
        r.orMode = v == "or";
      } else if (k == "rules") {
        if (!v.is_array() || v.empty()) return Err(p + ": expected a non-empty list of rules");
        for (std::size_t i = 0; i < v.size(); ++i) {
          auto c = parseHeadlessRule(v[i], p + "[" + std::to_string(i) + "]");
          if (!c) return c;
          r.rules.push_back(std::move(*c));
        }
      } else if (k == "invert") {
        if (auto b = boolean(v, p, r.invert); !b) return Err(b.error());
      } else {
        return Err(p + ": unknown key");
      }
    }
    if (!j.contains("mode")) return Err(path + ".mode: missing");
    if (r.rules.empty()) return Err(path + ".rules: missing");
    return r;
  }
  if (!type.empty() && type != "default") return Err(path + ".type: unknown rule type " + type);
  bool any = false;
  for (const auto& [k, v] : j.items()) {
    std::string p = path + "." + k;
    std::expected<void, std::string> res{};
    if (k == "type") continue;
    if (k == "invert") res = boolean(v, p, r.invert);
    else if (k == "query_type") res = queryTypes(v, p, r.queryType);
    else if (k == "network") res = strings(v, p, r.network);
    else if (k == "domain") res = domains(v, p, r.domain.exact, false, &r.domain);
    else if (k == "domain_suffix") res = domains(v, p, r.domain.labelSuffix, true, &r.domain);
    else if (k == "domain_keyword") res = strings(v, p, r.domainKeyword);
    else if (k == "domain_regex") res = strings(v, p, r.domainRegex);
    else if (k == "source_ip_cidr") res = cidrs(v, p, r.sourceIpCidr);
    else if (k == "ip_cidr") res = cidrs(v, p, r.ipCidr);
    else if (k == "source_port") res = ports(v, p, r.sourcePort);
    else if (k == "source_port_range") res = strings(v, p, r.sourcePortRange);
    else if (k == "port") res = ports(v, p, r.port);
    else if (k == "port_range") res = strings(v, p, r.portRange);
    else if (k == "process_name") res = strings(v, p, r.processName);
    else if (k == "process_path") res = strings(v, p, r.processPath);
    else if (k == "process_path_regex") res = strings(v, p, r.processPathRegex);
    else if (k == "package_name") res = strings(v, p, r.packageName);
    else if (k == "network_type") res = networkTypes(v, p, r.networkType);
    else if (k == "network_is_expensive") res = boolean(v, p, r.networkIsExpensive);
    else if (k == "network_is_constrained") res = boolean(v, p, r.networkIsConstrained);
    else if (k == "wifi_ssid") res = strings(v, p, r.wifiSsid);
    else if (k == "wifi_bssid") res = strings(v, p, r.wifiBssid);
    else return Err(p + ": unknown key");
    if (!res) return Err(res.error());
    if (k != "invert") any = true;
  }
  for (auto& k : r.domainKeyword) k = lower(k);
  if (!any) return Err(path + ": rule without conditions");
  try {
    prepare(r);
  } catch (const std::exception& e) {
    return Err(path + ": " + e.what());
  }
  return r;
}

std::expected<RuleSetData, std::string> readSourceRuleSet(std::string_view text) {
  if (!option::jsonNestingWithin(text)) return Err("rule set: " + option::nestingTooDeepMessage());
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Err("rule set is not valid JSON");
  if (!doc.is_object()) return Err("rule set: expected an object");
  RuleSetData set;
  for (const auto& [k, v] : doc.items())
    if (k != "version" && k != "rules") return Err(k + ": unknown key");
  if (!doc.contains("version") || !doc["version"].is_number_unsigned())
    return Err("version: expected a number");
  auto ver = doc["version"].get<uint64_t>();
  if (ver < 1 || ver > kMaxSourceVersion)
    return Err("version: unsupported rule-set version " + std::to_string(ver));
  set.version = static_cast<uint8_t>(ver);
  if (!doc.contains("rules") || !doc["rules"].is_array()) return Err("rules: expected a list");
  const auto& rules = doc["rules"];
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto r = parseHeadlessRule(rules[i], "rules[" + std::to_string(i) + "]");
    if (!r) return Err(r.error());
    set.rules.push_back(std::move(*r));
  }
  return set;
}

nlohmann::ordered_json writeSourceRuleSet(const RuleSetData& set) {
  nlohmann::ordered_json j;
  j["version"] = std::min<int>(set.version, kMaxSourceVersion);
  j["rules"] = nlohmann::ordered_json::array();
  for (const auto& r : set.rules) j["rules"].push_back(writeRule(r));
  return j;
}

}  // namespace engine::route
