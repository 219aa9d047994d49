#include "tarnwick-core/config/official_runtime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <vector>

#include "base/text.h"
#include "tarnwick-core/config/engine_codec.h"
#include "tarnwick-core/config/ip_text.h"
#include "tarnwick-core/config/official_runtime_files.h"
#include "tarnwick-core/config/outbound_leaf_resolver.h"
#include "tarnwick-core/hcommon/text.h"

namespace tarnwick::config {
namespace {

namespace option = engine::option;
using option::Options;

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
void resolveDetour(const outboundLeafResolver& resolver, std::string& detour) {
  if (detour.empty()) return;
  std::string leaf = resolver.resolve(detour);
  if (!leaf.empty() && leaf != detour) detour = std::move(leaf);
}

void normalizeOfficialOutboundTLS(Options& configuration) {
  for (auto& outbound : configuration.outbounds) {
    auto* tls = option::tlsOptions(outbound.options);
    if (tls == nullptr || !tls->enabled || !tls->serverName.empty()) continue;
    const auto* server = option::serverOptions(outbound.options);
    if (server == nullptr) continue;
    std::string host(base::trim(server->server));
    if (host.empty() || IsIPText(host)) continue;
    tls->serverName = std::move(host);
  }
}

void normalizeOfficialDNSServers(const outboundLeafResolver& resolver, Options& configuration) {
  if (!configuration.dns) return;
  for (auto& server : configuration.dns->servers) {
    if (!kRemoteDnsTypes.count(server.type)) continue;
    if (auto* dialer = option::dialerOptions(server.options))
      resolveDetour(resolver, dialer->detour);
  }
}

// The file name at the end of a URL's path, when it is one of the bundled rule-set files.
std::string bundledFileOf(const std::string& url) {
  std::string path = url;
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return kLocalRuleSetFiles.count(last) ? last : std::string();
}

void localizeBundledRuleSet(const outboundLeafResolver& resolver, Options& configuration) {
  if (!configuration.route) return;
  auto& route = *configuration.route;
  for (auto& entry : route.ruleSet) {
    if (entry.type != "remote") continue;
    std::string file = bundledFileOf(entry.url);
    if (!file.empty()) {
      option::RuleSet local;
      local.type = "local";
      local.tag = std::move(entry.tag);
      local.format = "binary";
      local.path = "rule-set/" + file;
      entry = std::move(local);
    } else {
      resolveDetour(resolver, entry.downloadDetour);
    }
  }
  for (auto* db : {&route.geoip, &route.geosite}) {
    if (*db) resolveDetour(resolver, (*db)->downloadDetour);
  }
}

std::string officialListenAddress(const CoreOptions& options) {
  return options.AllowConnectionFromLAN ? "0.0.0.0" : "127.0.0.1";
}

option::ListenOptions officialDesktopListen(const std::string& listen, std::uint16_t port) {
  option::ListenOptions out;
  out.listen = listen;
  out.listenPort = port;
  return out;
}

// The first inbound of `type` or tagged `tag` becomes `own`; without one, `own` is added at
// the front or the back.
void putOwnInbound(std::vector<option::Inbound>& inbounds, option::Inbound own, bool atFront) {
  for (auto& inbound : inbounds) {
    if (inbound.type == own.type || inbound.tag == own.tag) {
      inbound = std::move(own);
      return;
    }
  }
  inbounds.insert(atFront ? inbounds.begin() : inbounds.end(), std::move(own));
}

void ensureOfficialDesktopMixedInbound(std::vector<option::Inbound>& inbounds,
                                       const CoreOptions& options) {
  option::MixedInboundOptions mixed;
  mixed.listen = officialDesktopListen(officialListenAddress(options), options.MixedPort);
  mixed.setSystemProxy = options.SetSystemProxy;
  putOwnInbound(inbounds, option::Inbound{"mixed", "mixed-in", std::move(mixed)}, true);
}

void ensureOfficialDesktopDNSInbound(std::vector<option::Inbound>& inbounds,
                                     const CoreOptions& options) {
  option::DirectInboundOptions dns;
  dns.listen = officialDesktopListen(officialListenAddress(options), options.LocalDnsPort);
  putOwnInbound(inbounds, option::Inbound{"direct", "dns-in", std::move(dns)}, false);
}

void sanitizeOfficialPlatformInboundOptions(Options& configuration, const CoreOptions& options) {
  if (options.EnableTun || options.EnableTunService) return;
  auto& inbounds = configuration.inbounds;
  std::erase_if(inbounds, [](const option::Inbound& in) { return in.type == "tun"; });
  ensureOfficialDesktopMixedInbound(inbounds, options);
  ensureOfficialDesktopDNSInbound(inbounds, options);
}

std::string pickOfficialResolveServer(const Options& configuration) {
  if (!configuration.dns) return {};
  const auto& servers = configuration.dns->servers;
  for (const auto& preferred : kPreferredResolvers) {
    for (const auto& server : servers) {
      if (server.tag == preferred && server.type != "fakeip") return preferred;
    }
  }
  for (const auto& server : servers) {
    if (!server.tag.empty() && server.type != "fakeip") return server.tag;
  }
  return {};
}

template <class Rule>
bool isDefaultType(const Rule& rule) {
  return rule.type.empty() || rule.type == "default";
}

std::vector<option::RouteRule> buildOfficialResolveRules(
    const std::vector<option::RouteRule>& existing, const std::vector<std::string>& inboundTags,
    const std::string& server, DomainStrategy strategy) {
  std::vector<option::RouteRule> made;
  for (const auto& tag : inboundTags) {
    bool covered = false;
    for (const auto& rule : existing) {
      if (!isDefaultType(rule) || rule.action.action != "resolve") continue;
      const auto& inbounds = rule.match.inbound;
      if (inbounds.empty() || std::find(inbounds.begin(), inbounds.end(), tag) != inbounds.end()) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    option::RouteRule rule;
    rule.type = "default";
    rule.match.inbound = {tag};
    rule.match.protocol = {"dns"};
    rule.invert = true;
    rule.action.action = "resolve";
    rule.action.server = server;
    rule.action.strategy = EngineDomainStrategy(strategy);
    made.push_back(std::move(rule));
  }
  return made;
}

bool isSkippableLeadingRule(const option::RouteRule& rule) {
  bool known = isDefaultType(rule) || rule.type == "logical";
  return known && kSkippableActions.count(rule.action.action);
}

std::string resolveOfficialRouteOutboundTags(const Options& configuration,
                                             const std::string& wanted, const std::string& type) {
  for (const auto& o : configuration.outbounds) {
    if (o.tag == wanted) return wanted;
  }
  for (const auto& o : configuration.outbounds) {
    if (o.type == type && !o.tag.empty()) return o.tag;
  }
  return wanted;
}

bool routes(const option::RouteRule& rule) {
  const std::string& action = rule.action.action;
  return action == "route" || (action.empty() && !rule.action.outbound.empty());
}

// Whether a plain rule names one of `tags` among its rule sets (a logical rule names none itself).
bool listsAny(const option::RouteRule& rule, const std::set<std::string>& tags) {
  if (rule.isLogical()) return false;
  for (const auto& t : rule.match.ruleSet) {
    if (tags.count(t)) return true;
  }
  return false;
}

bool listsRuleSet(const option::RouteRule& rule, const std::string& tag) {
  if (rule.isLogical()) return false;
  const auto& sets = rule.match.ruleSet;
  return std::find(sets.begin(), sets.end(), tag) != sets.end();
}

struct RegionTags {
  std::string direct;
  std::string select;
  bool china = false;
  // Tags of the configuration's outbounds and endpoints, and the engine's implicit "direct": a
  // rule is only sent to one of them, so a profile without a "select" outbound keeps its rules.
  std::set<std::string> existing;
};

std::set<std::string> outboundTagsOf(const Options& configuration) {
  std::set<std::string> tags{"direct"};
  for (const auto& o : configuration.outbounds) tags.insert(o.tag);
  for (const auto& e : configuration.endpoints) tags.insert(e.tag);
  return tags;
}

void sendTo(option::RouteRule& rule, const std::string& outbound, const RegionTags& tags) {
  if (!tags.existing.count(outbound)) return;
  rule.action.action = "route";
  rule.action.outbound = outbound;
}

void rewriteOfficialRegionDefaultRule(option::RouteRule& rule, const RegionTags& tags) {
  if (!routes(rule)) return;
  if (listsAny(rule, kChinaRuleSetTags)) {
    sendTo(rule, tags.china ? tags.select : tags.direct, tags);
  } else if (listsAny(rule, {kOutsideChinaTag})) {
    sendTo(rule, tags.china ? tags.direct : tags.select, tags);
  }
}

bool isCNComplementRule(const option::RouteRule& rule) {
  if (rule.mode != "and" || rule.rules.empty()) return false;
  bool regional = false;
  bool chinaIP = false;
  std::set<std::string> regionalTags = kChinaRuleSetTags;
  regionalTags.insert(kOutsideChinaTag);
  for (const auto& sub : rule.rules) {
    if (!isDefaultType(sub) || !sub.invert) return false;
    if (listsAny(sub, regionalTags)) regional = true;
    if (listsRuleSet(sub, "geoip-cn")) chinaIP = true;
  }
  return regional && chinaIP;
}

void rewriteOfficialRegionRule(option::RouteRule& rule, const RegionTags& tags) {
  if (isDefaultType(rule)) {
    rewriteOfficialRegionDefaultRule(rule, tags);
  } else if (rule.isLogical()) {
    for (auto& sub : rule.rules) rewriteOfficialRegionRule(sub, tags);
    if (routes(rule) && isCNComplementRule(rule))
      sendTo(rule, tags.china ? tags.direct : tags.select, tags);
  }
}

// Whether `rule` (or one of its sub-rules) names a China or outside-China rule set: the rules
// the region policy is about.
bool namesRegionRuleSet(const option::RouteRule& rule) {
  if (listsAny(rule, kChinaRuleSetTags) || listsAny(rule, {kOutsideChinaTag})) return true;
  return std::any_of(rule.rules.begin(), rule.rules.end(), namesRegionRuleSet);
}

using hcommon::equalFold;

// Kinds that are no server of their own: a profile's groups and its utility outbounds.
const std::set<std::string> kNoServerTypes = {"selector", "urltest", "direct", "block", "dns"};
const std::string kHiddenMarker = "§hide§";

bool hasGroupWithMembers(const Options& configuration) {
  return std::any_of(configuration.outbounds.begin(), configuration.outbounds.end(),
                     [](const option::Outbound& o) {
                       const auto* members = option::groupMembers(o.options);
                       return members != nullptr && !members->empty();
                     });
}

}  // namespace

hcommon::Result<Options> ParseOfficialRuntimeOptions(std::string_view text,
                                                     const CoreOptions* options) {
  auto configuration = DecodeEngineOptions(text);
  if (!configuration) return configuration;
  ShapeOfficialRuntimeOptions(&*configuration, options);
  return configuration;
}

void ShapeOfficialRuntimeOptions(Options* configuration, const CoreOptions* options) {
  NormalizeOfficialRuntimeOptions(configuration);
  PrepareOfficialRuntimeOptions(configuration, options);
}

hcommon::Result<Options> ParseOfficialOptions(std::string_view text) {
  auto configuration = DecodeEngineOptions(text);
  if (!configuration) return configuration;
  NormalizeOfficialRuntimeOptions(&*configuration);
  return configuration;
}

void NormalizeOfficialRuntimeOptions(Options* configuration) {
  if (configuration == nullptr) return;
  outboundLeafResolver resolver(*configuration);
  normalizeOfficialOutboundTLS(*configuration);
  normalizeOfficialDNSServers(resolver, *configuration);
  localizeBundledRuleSet(resolver, *configuration);
  if (auto& experimental = configuration->experimental; experimental && experimental->clashApi) {
    resolveDetour(resolver, experimental->clashApi->externalUiDownloadDetour);
  }
}

void PrepareOfficialRuntimeOptions(Options* configuration, const CoreOptions* options) {
  if (configuration == nullptr) return;
  // The Android-only switch is off on the desktop.
  if (configuration->route) configuration->route->overrideAndroidVpn = false;
  if (options == nullptr) return;
  ApplyOfficialLogOutput(configuration);
  ApplyOfficialSelectionCache(configuration);
  ApplyOfficialSelectorForUngroupedServers(configuration);
  sanitizeOfficialPlatformInboundOptions(*configuration, *options);
  ApplyOfficialResolveDestinationPolicy(configuration, options);
  ApplyOfficialRouteRegionPolicy(configuration, options);
}

void ApplyOfficialSelectorForUngroupedServers(Options* configuration) {
  if (configuration == nullptr || hasGroupWithMembers(*configuration)) return;
  const std::set<std::string> tags = outboundTagsOf(*configuration);
  if (tags.contains("select")) return;
  option::SelectorOutboundOptions select;
  for (const auto& o : configuration->outbounds) {
    if (kNoServerTypes.contains(o.type) || o.tag.find(kHiddenMarker) != std::string::npos) continue;
    select.outbounds.push_back(o.tag);
  }
  if (select.outbounds.empty()) return;
  // What no rule takes keeps going where it went: the route's final, else the first outbound.
  // A profile that sends it past its servers on purpose is left as it is.
  const std::string target = configuration->route && !configuration->route->final.empty()
                                 ? configuration->route->final
                                 : configuration->outbounds.front().tag;
  const auto& members = select.outbounds;
  if (std::find(members.begin(), members.end(), target) == members.end()) return;
  select.defaultTag = target;
  if (!configuration->route) configuration->route.emplace();
  configuration->route->final = "select";
  configuration->outbounds.push_back(option::Outbound{"selector", "select", std::move(select)});
}

void ApplyOfficialResolveDestinationPolicy(Options* configuration, const CoreOptions* options) {
  if (configuration == nullptr || options == nullptr || !options->ResolveDestination) return;
  std::vector<std::string> tags;
  for (const auto& inbound : configuration->inbounds) {
    const std::string& tag = inbound.tag;
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  if (tags.empty()) return;
  if (!configuration->route) configuration->route.emplace();
  std::string server = pickOfficialResolveServer(*configuration);
  auto& rules = configuration->route->rules;
  auto made = buildOfficialResolveRules(rules, tags, server, options->IPv6Mode);
  if (made.empty()) return;
  std::size_t at = 0;
  while (at < rules.size() && isSkippableLeadingRule(rules[at])) ++at;
  rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at),
               std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
}

void ApplyOfficialRouteRegionPolicy(Options* configuration, const CoreOptions* options) {
  if (configuration == nullptr || options == nullptr || !configuration->route) return;
  RegionTags tags;
  tags.direct = resolveOfficialRouteOutboundTags(*configuration, "direct", "direct");
  tags.select = resolveOfficialRouteOutboundTags(*configuration, "select", "selector");
  tags.china = equalFold(options->Region, "cn");
  tags.existing = outboundTagsOf(*configuration);
  auto& route = *configuration->route;
  bool regional = false;
  for (auto& rule : route.rules) {
    regional = regional || namesRegionRuleSet(rule);
    rewriteOfficialRegionRule(rule, tags);
  }
  // What no region rule takes goes direct, but only in a profile that routes by region: in any
  // other profile that would send all of the traffic past the servers the profile chose.
  if (regional) route.final = tags.direct;
}

}  // namespace tarnwick::config
