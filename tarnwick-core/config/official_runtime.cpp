#include "tarnwick-core/config/official_runtime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <vector>

#include "base/text.h"
#include "tarnwick-core/config/engine_codec.h"
#include "tarnwick-core/config/ip_text.h"
#include "tarnwick-core/config/json_members.h"
#include "tarnwick-core/config/official_runtime_files.h"
#include "tarnwick-core/config/outbound_leaf_resolver.h"
#include "tarnwick-core/hcommon/text.h"

namespace tarnwick::config {
namespace {

using Json = EngineConfig;

const std::set<std::string> kLocalRuleSetFiles = {"geoip-cn.srs",
                                                  "geosite-cn.srs",
                                                  "geosite-category-ads-all.srs",
                                                  "geosite-geolocation-cn.srs",
                                                  "geosite-geolocation-!cn.srs",
                                                  "geosite-netease.srs",
                                                  "geosite-bilibili.srs"};
const std::set<std::string> kChinaRuleSetTags = {"geoip-cn", "geosite-cn", "geosite-geolocation-cn",
                                                 "geosite-netease", "geosite-bilibili"};
const std::string kOutsideChinaTag = "geosite-geolocation-!cn";
const std::array<std::string, 6> kPreferredResolvers = {"alidns",    "dns-direct", "dns_local",
                                                        "dns-local", "local",      "direct"};
const std::set<std::string> kSkippableActions = {"sniff", "resolve", "hijack-dns"};
const std::set<std::string> kRemoteDnsTypes = {"udp", "tcp", "tls", "quic", "https", "h3"};

// Replaces a detour by its leaf when the resolver finds a different, non-empty one.
void resolveDetour(const outboundLeafResolver& resolver, Json& object, const char* key) {
  std::string detour = stringAt(object, key);
  if (detour.empty()) return;
  std::string leaf = resolver.resolve(detour);
  if (!leaf.empty() && leaf != detour) object[key] = leaf;
}

void normalizeOfficialOutboundTLS(Json& configuration) {
  Json* outbounds = arrayAt(configuration, "outbounds");
  if (outbounds == nullptr) return;
  for (auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto tls = outbound.find("tls");
    if (tls == outbound.end() || !tls->is_object()) continue;
    auto enabled = tls->find("enabled");
    if (enabled == tls->end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    if (!stringAt(*tls, "server_name").empty()) continue;
    std::string server(base::trim(stringAt(outbound, "server")));
    if (server.empty() || IsIPText(server)) continue;
    Json adjusted = *tls;
    adjusted["server_name"] = server;
    *tls = std::move(adjusted);
  }
}

void normalizeDialerOptionsDetour(const outboundLeafResolver& resolver, Json& options) {
  resolveDetour(resolver, options, "detour");
}

void normalizeOfficialDNSServer(const outboundLeafResolver& resolver, Json& server) {
  if (!server.is_object() || !kRemoteDnsTypes.count(stringAt(server, "type"))) return;
  normalizeDialerOptionsDetour(resolver, server);
}

void normalizeOfficialDNSServers(const outboundLeafResolver& resolver, Json& configuration) {
  Json* dns = objectAt(configuration, "dns");
  if (dns == nullptr) return;
  Json* servers = arrayAt(*dns, "servers");
  if (servers == nullptr) return;
  for (auto& server : *servers) normalizeOfficialDNSServer(resolver, server);
}

// The file name at the end of a URL's path, when it is one of the bundled rule-set files.
std::string bundledFileOf(const std::string& url) {
  std::string path = url;
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return kLocalRuleSetFiles.count(last) ? last : std::string();
}

void localizeBundledRuleSet(const outboundLeafResolver& resolver, Json& configuration) {
  Json* route = objectAt(configuration, "route");
  if (route == nullptr) return;
  if (Json* ruleSets = arrayAt(*route, "rule_set")) {
    for (auto& entry : *ruleSets) {
      if (!entry.is_object() || stringAt(entry, "type") != "remote") continue;
      std::string file = bundledFileOf(stringAt(entry, "url"));
      if (!file.empty()) {
        entry = Json{{"type", "local"},
                     {"tag", stringAt(entry, "tag")},
                     {"format", "binary"},
                     {"path", "rule-set/" + file}};
      } else {
        resolveDetour(resolver, entry, "download_detour");
      }
    }
  }
  for (const char* key : {"geoip", "geosite"}) {
    if (Json* db = objectAt(*route, key)) resolveDetour(resolver, *db, "download_detour");
  }
}

std::string officialListenAddress(const CoreOptions& options) {
  return options.AllowConnectionFromLAN ? "0.0.0.0" : "127.0.0.1";
}

void officialDesktopInboundSettings(Json& inbound, const std::string& listen, std::uint16_t port) {
  inbound["listen"] = listen;
  inbound["listen_port"] = port;
}

void ensureOfficialDesktopMixedInbound(Json& inbounds, const CoreOptions& options) {
  Json mixed = {{"type", "mixed"}, {"tag", "mixed-in"}};
  officialDesktopInboundSettings(mixed, officialListenAddress(options), options.MixedPort);
  if (options.SetSystemProxy) mixed["set_system_proxy"] = true;
  for (auto& inbound : inbounds) {
    if (stringAt(inbound, "type") == "mixed" || stringAt(inbound, "tag") == "mixed-in") {
      inbound = std::move(mixed);
      return;
    }
  }
  inbounds.insert(inbounds.begin(), std::move(mixed));
}

void ensureOfficialDesktopDNSInbound(Json& inbounds, const CoreOptions& options) {
  Json dns = {{"type", "direct"}, {"tag", "dns-in"}};
  officialDesktopInboundSettings(dns, officialListenAddress(options), options.LocalDnsPort);
  for (auto& inbound : inbounds) {
    if (stringAt(inbound, "type") == "direct" || stringAt(inbound, "tag") == "dns-in") {
      inbound = std::move(dns);
      return;
    }
  }
  inbounds.push_back(std::move(dns));
}

void sanitizeOfficialPlatformInboundOptions(Json& configuration, const CoreOptions& options) {
  if (options.EnableTun || options.EnableTunService) return;
  Json kept = Json::array();
  if (Json* inbounds = arrayAt(configuration, "inbounds")) {
    for (auto& inbound : *inbounds) {
      if (stringAt(inbound, "type") != "tun") kept.push_back(std::move(inbound));
    }
  }
  ensureOfficialDesktopMixedInbound(kept, options);
  ensureOfficialDesktopDNSInbound(kept, options);
  configuration["inbounds"] = std::move(kept);
}

std::string pickOfficialResolveServer(Json& configuration) {
  Json* dns = objectAt(configuration, "dns");
  if (dns == nullptr) return {};
  Json* servers = arrayAt(*dns, "servers");
  if (servers == nullptr) return {};
  for (const auto& preferred : kPreferredResolvers) {
    for (const auto& server : *servers) {
      if (stringAt(server, "tag") == preferred && stringAt(server, "type") != "fakeip") return preferred;
    }
  }
  for (const auto& server : *servers) {
    std::string tag = stringAt(server, "tag");
    if (!tag.empty() && stringAt(server, "type") != "fakeip") return tag;
  }
  return {};
}

bool isDefaultType(const Json& rule) {
  std::string type = stringAt(rule, "type");
  return type.empty() || type == "default";
}

Json buildOfficialResolveRules(const Json& existing, const std::vector<std::string>& inboundTags,
                               const std::string& server, DomainStrategy strategy) {
  Json made = Json::array();
  for (const auto& tag : inboundTags) {
    bool covered = false;
    for (const auto& rule : existing) {
      if (!isDefaultType(rule) || stringAt(rule, "action") != "resolve") continue;
      auto inbounds = stringsAt(rule, "inbound");
      if (inbounds.empty() || std::find(inbounds.begin(), inbounds.end(), tag) != inbounds.end()) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    Json rule = {{"type", "default"},
                 {"inbound", {tag}},
                 {"protocol", {"dns"}},
                 {"invert", true},
                 {"action", "resolve"}};
    if (!server.empty()) rule["server"] = server;
    if (strategy != DomainStrategy::AsIs) rule["strategy"] = DomainStrategyText(strategy);
    made.push_back(std::move(rule));
  }
  return made;
}

bool isSkippableLeadingRule(const Json& rule) {
  std::string type = stringAt(rule, "type");
  bool known = type.empty() || type == "default" || type == "logical";
  return known && kSkippableActions.count(stringAt(rule, "action"));
}

std::string resolveOfficialRouteOutboundTags(const Json& configuration, const std::string& wanted,
                                             const std::string& type) {
  auto outbounds = configuration.find("outbounds");
  if (outbounds == configuration.end() || !outbounds->is_array()) return wanted;
  for (const auto& o : *outbounds) {
    if (stringAt(o, "tag") == wanted) return wanted;
  }
  for (const auto& o : *outbounds) {
    if (stringAt(o, "type") == type && !stringAt(o, "tag").empty()) return stringAt(o, "tag");
  }
  return wanted;
}

bool routes(const Json& rule) {
  std::string action = stringAt(rule, "action");
  return action == "route" || (action.empty() && !stringAt(rule, "outbound").empty());
}

bool listsAny(const Json& rule, const std::set<std::string>& tags) {
  for (const auto& t : stringsAt(rule, "rule_set")) {
    if (tags.count(t)) return true;
  }
  return false;
}

struct RegionTags {
  std::string direct;
  std::string select;
  bool china = false;
  // Tags of the configuration's outbounds and endpoints, and the engine's implicit "direct": a
  // rule is only sent to one of them, so a profile without a "select" outbound keeps its rules.
  std::set<std::string> existing;
};

std::set<std::string> outboundTagsOf(const Json& configuration) {
  std::set<std::string> tags{"direct"};
  for (const char* key : {"outbounds", "endpoints"}) {
    auto items = configuration.find(key);
    if (items == configuration.end() || !items->is_array()) continue;
    for (const auto& o : *items) tags.insert(stringAt(o, "tag"));
  }
  return tags;
}

void sendTo(Json& rule, const std::string& outbound, const RegionTags& tags) {
  if (!tags.existing.count(outbound)) return;
  rule["action"] = "route";
  rule["outbound"] = outbound;
}

void rewriteOfficialRegionDefaultRule(Json& rule, const RegionTags& tags) {
  if (!routes(rule)) return;
  if (listsAny(rule, kChinaRuleSetTags)) {
    sendTo(rule, tags.china ? tags.select : tags.direct, tags);
  } else if (listsAny(rule, {kOutsideChinaTag})) {
    sendTo(rule, tags.china ? tags.direct : tags.select, tags);
  }
}

bool isCNComplementRule(const Json& rule) {
  if (stringAt(rule, "mode") != "and") return false;
  auto subs = rule.find("rules");
  if (subs == rule.end() || !subs->is_array() || subs->empty()) return false;
  bool regional = false;
  bool chinaIP = false;
  std::set<std::string> regionalTags = kChinaRuleSetTags;
  regionalTags.insert(kOutsideChinaTag);
  for (const auto& sub : *subs) {
    if (!sub.is_object() || !isDefaultType(sub)) return false;
    auto invert = sub.find("invert");
    if (invert == sub.end() || !invert->is_boolean() || !invert->get<bool>()) return false;
    if (listsAny(sub, regionalTags)) regional = true;
    auto sets = stringsAt(sub, "rule_set");
    if (std::find(sets.begin(), sets.end(), "geoip-cn") != sets.end()) chinaIP = true;
  }
  return regional && chinaIP;
}

void rewriteOfficialRegionLogicalRule(Json& rule, const RegionTags& tags);

void rewriteOfficialRegionRule(Json& rule, const RegionTags& tags) {
  if (!rule.is_object()) return;
  std::string type = stringAt(rule, "type");
  if (type.empty() || type == "default") {
    rewriteOfficialRegionDefaultRule(rule, tags);
    if (rule.contains("type")) rule["type"] = "default";
  } else if (type == "logical") {
    rewriteOfficialRegionLogicalRule(rule, tags);
  }
}

void rewriteOfficialRegionLogicalRule(Json& rule, const RegionTags& tags) {
  if (Json* subs = arrayAt(rule, "rules")) {
    for (auto& sub : *subs) rewriteOfficialRegionRule(sub, tags);
  }
  if (routes(rule) && isCNComplementRule(rule))
    sendTo(rule, tags.china ? tags.direct : tags.select, tags);
}

// Whether `rule` (or one of its sub-rules) names a China or outside-China rule set: the rules
// the region policy is about.
bool namesRegionRuleSet(const Json& rule) {
  if (!rule.is_object()) return false;
  if (listsAny(rule, kChinaRuleSetTags) || listsAny(rule, {kOutsideChinaTag})) return true;
  auto subs = rule.find("rules");
  if (subs == rule.end() || !subs->is_array()) return false;
  return std::any_of(subs->begin(), subs->end(), namesRegionRuleSet);
}

using hcommon::equalFold;

}  // namespace

hcommon::Result<EngineConfig> ParseOfficialRuntimeOptions(std::string_view text,
                                                 const CoreOptions* options) {
  auto configuration = DecodeEngineConfig(text);
  if (!configuration) return configuration;
  ShapeOfficialRuntimeOptions(&*configuration, options);
  return configuration;
}

void ShapeOfficialRuntimeOptions(EngineConfig* configuration, const CoreOptions* options) {
  NormalizeOfficialRuntimeOptions(configuration);
  PrepareOfficialRuntimeOptions(configuration, options);
}

hcommon::Result<EngineConfig> ParseOfficialOptions(std::string_view text) {
  auto configuration = DecodeEngineConfig(text);
  if (!configuration) return configuration;
  NormalizeOfficialRuntimeOptions(&*configuration);
  return configuration;
}

void NormalizeOfficialRuntimeOptions(EngineConfig* configuration) {
  if (configuration == nullptr || !configuration->is_object()) return;
  outboundLeafResolver resolver(*configuration);
  normalizeOfficialOutboundTLS(*configuration);
  normalizeOfficialDNSServers(resolver, *configuration);
  localizeBundledRuleSet(resolver, *configuration);
  if (Json* experimental = objectAt(*configuration, "experimental")) {
    if (Json* api = objectAt(*experimental, "clash_api")) {
      resolveDetour(resolver, *api, "external_ui_download_detour");
    }
  }
}

void PrepareOfficialRuntimeOptions(EngineConfig* configuration, const CoreOptions* options) {
  if (configuration == nullptr || !configuration->is_object()) return;
  // The Android-only switch is off on the desktop; the engine's encoding leaves false out.
  if (Json* route = objectAt(*configuration, "route")) route->erase("override_android_vpn");
  if (options == nullptr) return;
  ApplyOfficialLogOutput(configuration);
  ApplyOfficialSelectionCache(configuration);
  sanitizeOfficialPlatformInboundOptions(*configuration, *options);
  ApplyOfficialResolveDestinationPolicy(configuration, options);
  ApplyOfficialRouteRegionPolicy(configuration, options);
}

void ApplyOfficialResolveDestinationPolicy(EngineConfig* configuration,
                                           const CoreOptions* options) {
  if (configuration == nullptr || options == nullptr || !options->ResolveDestination) return;
  std::vector<std::string> tags;
  if (Json* inbounds = arrayAt(*configuration, "inbounds")) {
    for (const auto& inbound : *inbounds) {
      std::string tag = stringAt(inbound, "tag");
      if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
        tags.push_back(tag);
    }
  }
  if (tags.empty()) return;
  if (objectAt(*configuration, "route") == nullptr) (*configuration)["route"] = Json::object();
  Json& route = (*configuration)["route"];
  std::string server = pickOfficialResolveServer(*configuration);
  if (arrayAt(route, "rules") == nullptr) route["rules"] = Json::array();
  Json& rules = route["rules"];
  Json made = buildOfficialResolveRules(rules, tags, server, options->IPv6Mode);
  if (made.empty()) return;
  std::size_t at = 0;
  while (at < rules.size() && isSkippableLeadingRule(rules[at])) ++at;
  Json merged = Json::array();
  for (std::size_t i = 0; i < at; ++i) merged.push_back(std::move(rules[i]));
  for (auto& r : made) merged.push_back(std::move(r));
  for (std::size_t i = at; i < rules.size(); ++i) merged.push_back(std::move(rules[i]));
  rules = std::move(merged);
}

void ApplyOfficialRouteRegionPolicy(EngineConfig* configuration, const CoreOptions* options) {
  if (configuration == nullptr || options == nullptr) return;
  Json* route = objectAt(*configuration, "route");
  if (route == nullptr) return;
  RegionTags tags;
  tags.direct = resolveOfficialRouteOutboundTags(*configuration, "direct", "direct");
  tags.select = resolveOfficialRouteOutboundTags(*configuration, "select", "selector");
  tags.china = equalFold(options->Region, "cn");
  tags.existing = outboundTagsOf(*configuration);
  bool regional = false;
  if (Json* rules = arrayAt(*route, "rules")) {
    for (auto& rule : *rules) {
      regional = regional || namesRegionRuleSet(rule);
      rewriteOfficialRegionRule(rule, tags);
    }
  }
  // What no region rule takes goes direct, but only in a profile that routes by region: in any
  // other profile that would send all of the traffic past the servers the profile chose.
  if (regional) (*route)["final"] = tags.direct;
}

}  // namespace tarnwick::config
