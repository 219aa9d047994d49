#include "tarnwick-core/config/legacy_compat.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "base/nesting_limit.h"
#include "base/text.h"
#include "tarnwick-core/config/engine_config.h"
#include "tarnwick-core/config/json_members.h"
#include "base/ascii_case.h"

namespace tarnwick::config {
namespace {

using Json = EngineConfig;

const std::set<std::string, std::less<>> kServerKeys = {
    "tag",      "address", "address_resolver", "address_strategy", "address_fallback_delay",
    "strategy", "detour",  "client_subnet"};

// Keys of a DNS rule that match something or act on the answer; a rule without any of them
// would match every query.
const std::set<std::string, std::less<>> kRuleMatcherKeys = {"inbound",
                                                             "ip_version",
                                                             "query_type",
                                                             "network",
                                                             "auth_user",
                                                             "protocol",
                                                             "domain",
                                                             "domain_suffix",
                                                             "domain_keyword",
                                                             "domain_regex",
                                                             "geosite",
                                                             "source_geoip",
                                                             "geoip",
                                                             "ip_cidr",
                                                             "ip_is_private",
                                                             "source_ip_cidr",
                                                             "source_ip_is_private",
                                                             "source_port",
                                                             "source_port_range",
                                                             "port",
                                                             "port_range",
                                                             "process_name",
                                                             "process_path",
                                                             "process_path_regex",
                                                             "package_name",
                                                             "user",
                                                             "user_id",
                                                             "outbound",
                                                             "clash_mode",
                                                             "wifi_ssid",
                                                             "wifi_bssid",
                                                             "rule_set",
                                                             "rule_set_ip_cidr_match_source",
                                                             "rule_set_ipcidr_match_source",
                                                             "rule_set_ip_cidr_accept_empty",
                                                             "server",
                                                             "disable_cache",
                                                             "rewrite_ttl",
                                                             "client_subnet",
                                                             "invert"};

// Every key the older engine accepts on a DNS rule: the matchers and the rule's structure.
const std::set<std::string, std::less<>> kRuleKeys = [] {
  auto keys = kRuleMatcherKeys;
  keys.insert({"type", "mode", "rules", "deprecated_ruleset_ipcidr_match_source"});
  return keys;
}();

const std::set<std::string, std::less<>> kRouteKeys = {"geoip",
                                                       "geosite",
                                                       "rules",
                                                       "rule_set",
                                                       "final",
                                                       "find_process",
                                                       "auto_detect_interface",
                                                       "override_android_vpn",
                                                       "default_interface",
                                                       "default_mark"};

using base::asciiLower;

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The text form of a value: strings trimmed, other values in their JSON form, none for null.
std::string stringField(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return std::string(base::trim(it->get<std::string>()));
  return std::string(base::trim(it->dump()));
}

std::int64_t intField(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  std::string text = it->is_string() ? std::string(base::trim(it->get<std::string>())) : it->dump();
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return n;
}

// Whether "host:port" splits the way a network address does ("h:p" or "[h]:p").
bool splitsHostPort(std::string_view s) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= s.size() || s[close + 1] != ':') return false;
    return s.find_first_of("[]", close + 1) == std::string_view::npos &&
           s.find('[', 1) == std::string_view::npos;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  return host.find(':') == std::string_view::npos &&
         s.find_first_of("[]") == std::string_view::npos;
}

bool hasExplicitPort(std::string_view host) {
  if (splitsHostPort(host)) return true;
  if (std::count(host.begin(), host.end(), ':') != 1 || host.find(']') != std::string_view::npos) {
    return false;
  }
  auto colon = host.find(':');
  return colon != 0 && isDecimal(host.substr(colon + 1));
}

// `bracketAlways` puts an IPv6 host in brackets also at the default port: a URL needs them.
std::string formatAddressHost(std::string_view rawHost, std::int64_t port, std::int64_t defaultPort,
                              bool bracketAlways) {
  std::string host(base::trim(rawHost));
  if (host.empty()) return {};
  if (hasExplicitPort(host)) return host;
  if (port <= 0) port = defaultPort;
  bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  if (port == defaultPort) return bracketAlways && v6 ? "[" + host + "]" : host;
  if (v6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::string normalizePath(std::string_view raw) {
  std::string path(base::trim(raw));
  if (path.empty()) return "/dns-query";
  if (path.front() == '/') return path;
  return "/" + path;
}

std::string dnsAddressFromTypedServer(const Json& server, const std::string& type) {
  std::string host = stringField(server, "server");
  std::int64_t port = intField(server, "server_port");
  std::string path = stringField(server, "path");
  if (type == "udp" && !host.empty()) return formatAddressHost(host, port, 53, false);
  if (type == "tcp" && !host.empty()) return "tcp://" + formatAddressHost(host, port, 53, true);
  if (type == "tls" && !host.empty()) return "tls://" + formatAddressHost(host, port, 853, true);
  if (type == "quic" && !host.empty()) return "quic://" + formatAddressHost(host, port, 853, true);
  if (type == "https" && !host.empty()) {
    return "https://" + formatAddressHost(host, port, 443, true) + normalizePath(path);
  }
  if ((type == "h3" || type == "http3") && !host.empty()) {
    return "h3://" + formatAddressHost(host, port, 443, true) + normalizePath(path);
  }
  if (type == "dhcp") {
    std::string iface = stringField(server, "interface");
    return "dhcp://" + (iface.empty() ? std::string("auto") : iface);
  }
  if (type == "local") return "local";
  if (type == "fakeip") return "fakeip";
  if (type == "rcode") {
    for (const char* key : {"rcode", "code", "response_code"}) {
      std::string code = stringField(server, key);
      if (!code.empty()) return "rcode://" + code;
    }
    return "rcode://refused";
  }
  return {};
}

void normalizeDNSServerCompat(Json& server) {
  // The typed form may give the resolver as {"server": tag, ...}; the older form names the tag.
  auto copyIfMissing = [&](const char* from, const char* to) {
    if (!server.contains(from)) return;
    auto it = server.find(to);
    if (it != server.end() && !it->is_null()) return;
    const Json& value = server[from];
    server[to] = value.is_object() && value.contains("server") ? value["server"] : value;
  };
  copyIfMissing("domain_resolver", "address_resolver");
  copyIfMissing("domain_strategy", "address_strategy");
  std::string type = stringField(server, "type");
  if (stringField(server, "address").empty() && !type.empty()) {
    std::string address = dnsAddressFromTypedServer(server, asciiLower(type));
    if (!address.empty()) server["address"] = address;
  }
  for (auto it = server.begin(); it != server.end();) {
    if (kServerKeys.count(it.key()) == 0) {
      it = server.erase(it);
    } else {
      ++it;
    }
  }
}

// Appends the server answering `code` unless the list has it.
void ensureCompatDNSServer(Json& dns, const std::string& tag, const std::string& address) {
  Json* servers = arrayAt(dns, "servers");
  if (servers == nullptr) servers = &(dns["servers"] = Json::array());
  for (const auto& s : *servers) {
    if (stringAt(s, "tag") == tag) return;
  }
  servers->push_back(Json{{"tag", tag}, {"address", address}});
}

void ensureCompatRCodeServer(Json& dns, Json& rule, std::string code) {
  code = asciiLower(std::string(base::trim(code)));
  if (code.empty()) code = "refused";
  std::string tag = "__compat_rcode_" + code;
  ensureCompatDNSServer(dns, tag, "rcode://" + code);
  rule["server"] = tag;
  for (const char* key : {"rcode", "answer", "ns", "extra", "method", "no_drop"}) rule.erase(key);
}

bool meaningful(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_array()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !base::trim(v.get<std::string>()).empty();
  return true;
}

bool hasAnyDNSRuleMatcherOrAction(const Json& rule) {
  for (const auto& key : kRuleMatcherKeys) {
    auto it = rule.find(key);
    if (it != rule.end() && meaningful(*it)) return true;
  }
  return false;
}

// Rewrites one DNS rule in place; false means the rule is dropped.
bool normalizeDNSRuleCompat(Json& dns, Json& rule) {
  std::string type = asciiLower(stringField(rule, "type"));
  if (Json* subs = arrayAt(rule, "rules"); type == "logical" && subs != nullptr) {
    Json kept = Json::array();
    for (auto& sub : *subs) {
      if (sub.is_object() && normalizeDNSRuleCompat(dns, sub)) kept.push_back(sub);
    }
    if (kept.empty()) return false;
    rule["rules"] = kept;
  }
  std::string action = asciiLower(stringField(rule, "action"));
  if (!action.empty()) {
    rule.erase("action");
    if (action == "route" || action == "evaluate") {
    } else if (action == "reject") {
      ensureCompatRCodeServer(dns, rule, "refused");
    } else if (action == "predefined") {
      std::string code = stringField(rule, "rcode");
      ensureCompatRCodeServer(dns, rule, code.empty() ? "success" : code);
    } else if (action == "route-options") {
      rule.erase("server");
    } else {
      return false;
    }
  }
  if (rule.contains("rule_set_ipcidr_match_source") &&
      !rule.contains("rule_set_ip_cidr_match_source")) {
    rule["rule_set_ip_cidr_match_source"] = rule["rule_set_ipcidr_match_source"];
  }
  for (auto it = rule.begin(); it != rule.end();) {
    if (kRuleKeys.count(it.key()) == 0) {
      it = rule.erase(it);
    } else {
      ++it;
    }
  }
  return type == "logical" || hasAnyDNSRuleMatcherOrAction(rule);
}

}  // namespace

hcommon::Result<std::string> NormalizeConfigForLegacyEngine(std::string_view text) {
  if (!base::jsonNestingWithin(text)) return hcommon::fail(base::nestingTooDeepMessage());
  Json root;
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return hcommon::fail(e.what());
  }
  auto changed = NormalizeConfigDocumentForLegacyEngine(root);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::string(text);
  try {
    return root.dump();
  } catch (const nlohmann::json::exception& e) {
    return hcommon::fail(e.what());
  }
}

hcommon::Result<bool> NormalizeConfigDocumentForLegacyEngine(EngineConfig& root) {
  if (!root.is_object())
    return hcommon::fail(std::string("configuration is not an object, but ") + root.type_name());
  bool changed = false;
  if (Json* dns = objectAt(root, "dns")) {
    if (Json* servers = arrayAt(*dns, "servers")) {
      for (auto& server : *servers) {
        if (!server.is_object()) continue;
        Json before = server;
        normalizeDNSServerCompat(server);
        if (server != before) changed = true;
      }
    }
    if (Json* rules = arrayAt(*dns, "rules")) {
      Json old = std::move(*rules);
      Json kept = Json::array();
      for (auto& rule : old) {
        if (rule.is_object() && normalizeDNSRuleCompat(*dns, rule)) kept.push_back(rule);
      }
      (*dns)["rules"] = kept;
      changed = true;
    }
  }
  if (Json* route = objectAt(root, "route")) {
    if (route->erase("override_android_vpn") > 0) changed = true;
    for (auto it = route->begin(); it != route->end();) {
      if (kRouteKeys.count(it.key()) == 0) {
        it = route->erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  return changed;
}

}  // namespace tarnwick::config
