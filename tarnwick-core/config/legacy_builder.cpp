#include "tarnwick-core/config/legacy_builder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "base/url.h"
#include "tarnwick-core/config/build_settings.h"
#include "tarnwick-core/config/dns_server_builder.h"
#include "tarnwick-core/config/ip_text.h"
#include "tarnwick-core/config/json_members.h"
#include "tarnwick-core/config/warp_endpoint.h"
#include "tarnwick-core/hcommon/quote.h"
#include "tarnwick-core/hcommon/text.h"

namespace tarnwick::config {
namespace {

using Json = EngineConfig;

const std::string kDirectHide = "direct §hide§";
const std::string kBypassHide = "bypass §hide§";
const std::string kBlockHide = "block §hide§";
const std::string kDirectFragmentHide = "direct-fragment §hide§";

const std::set<std::string> kReservedTags = {kDirectHide, kBypassHide, kBlockHide,
                                             "select",    "auto",      kDirectFragmentHide};
const std::set<std::string> kSkippedTypes = {"block", "urltest", "selector"};
const std::set<std::string> kSkippedTags = {"direct", "bypass", "block"};
const std::array<std::string, 4> kChinaSiteSets = {"geosite-cn", "geosite-geolocation-cn",
                                                   "geosite-netease", "geosite-bilibili"};

std::vector<std::string> legacyBundledRuleSets() {
  return {"geoip-cn",
          "geosite-cn",
          "geosite-category-ads-all",
          "geosite-geolocation-cn",
          "geosite-geolocation-!cn",
          "geosite-netease",
          "geosite-bilibili"};
}

using hcommon::equalFold;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Durations in the engine's text form ("10m0s", "30m0s", "12h0m0s").
std::string durationText(std::int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string sign = seconds < 0 ? "-" : "";
  std::uint64_t s = seconds < 0 ? static_cast<std::uint64_t>(-(seconds + 1)) + 1
                                : static_cast<std::uint64_t>(seconds);
  std::uint64_t h = s / 3600, m = s / 60 % 60, r = s % 60;
  if (h > 0)
    return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(r) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(r) + "s";
  return sign + std::to_string(r) + "s";
}

std::string generateRandomString() {
  std::array<unsigned char, 12> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return base::base64Encode(bytes, base::Base64Form::kUrlSafeNoPadding);  // 12 bytes: 16 characters
}

// Everything one build accumulates before the configuration is assembled in section order.
struct Build {
  CoreOptions options;
  std::string mainTag;
  bool warpEnabled = false;
  Json log;
  Json inbounds = Json::array();
  Json dnsServers = Json::array();
  Json dnsRules = Json::array();
  bool fakeIP = false;
  Json ntp;
  Json routeRules = Json::array();
  Json ruleSets = Json::array();
  Json outbounds = Json::array();
  Json endpoints = Json::array();
  Json experimental;
};

void setClashAPI(Build& b) {
  if (!b.options.EnableClashApi) return;
  if (b.options.ClashApiSecret.empty()) b.options.ClashApiSecret = generateRandomString();
  b.experimental = {
      {"clash_api",
       {{"external_controller", "127.0.0.1:" + std::to_string(b.options.ClashApiPort)},
        {"secret", b.options.ClashApiSecret}}},
      {"cache_file", {{"enabled", true}, {"path", "data/clash.db"}}}};
}

void setLog(Build& b) {
  b.log = Json::object();
  if (!b.options.LogLevel.empty()) b.log["level"] = b.options.LogLevel;
  b.log["output"] = b.options.LogFile.empty() ? std::string("data/box.log") : b.options.LogFile;
}

void setInbound(Build& b) {
  const CoreOptions& o = b.options;
  std::vector<Json> built;
  if (o.EnableTun || o.EnableTunService) {
    Json tun = {{"type", "tun"}, {"tag", "tun-in"}};
    if (o.MTU != 0) tun["mtu"] = o.MTU;
    if (o.IPv6Mode == DomainStrategy::IPv4Only) {
      tun["address"] = {"172.19.0.1/28"};
    } else if (o.IPv6Mode == DomainStrategy::IPv6Only) {
      tun["address"] = {"fdfe:dcba:9876::1/126"};
    } else {
      tun["address"] = {"172.19.0.1/28", "fdfe:dcba:9876::1/126"};
    }
    tun["auto_route"] = true;
    if (o.StrictRoute) tun["strict_route"] = true;
    if (!o.TUNStack.empty()) tun["stack"] = o.TUNStack;
    tun["sniff"] = true;
    tun["endpoint_independent_nat"] = true;
    if (o.ResolveDestination && o.IPv6Mode != DomainStrategy::AsIs) {
      tun["domain_strategy"] = DomainStrategyText(o.IPv6Mode);
    }
    built.push_back(tun);
  }
  std::string listen = o.AllowConnectionFromLAN ? "0.0.0.0" : "127.0.0.1";
  Json mixed = {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", listen}};
  mixed["listen_port"] = o.MixedPort;
  if (o.SetSystemProxy) mixed["set_system_proxy"] = true;
  built.push_back(mixed);
  Json dns = {{"type", "direct"}, {"tag", "dns-in"}, {"listen", listen}};
  dns["listen_port"] = o.LocalDnsPort;
  built.push_back(dns);
  // A profile inbound (kept by "enable-full-config") that shares a tag with one built here gives
  // way to it: the core's own inbounds listen where the core options say, and tags are unique.
  Json kept = Json::array();
  for (auto& in : b.inbounds) {
    const std::string tag = in.is_object() ? stringAt(in, "tag") : std::string();
    if (std::none_of(built.begin(), built.end(),
                     [&](const Json& own) { return stringAt(own, "tag") == tag; }))
      kept.push_back(std::move(in));
  }
  b.inbounds = std::move(kept);
  for (auto& in : built) b.inbounds.push_back(std::move(in));
}

hcommon::Status addServer(Build& b, const std::string& tag, const std::string& address,
                          const std::string& resolver, DomainStrategy strategy,
                          const std::string& detour) {
  auto server = buildDNSServer(tag, address, resolver, strategy, detour);
  if (!server) return hcommon::fail("build " + tag + ": " + server.error().message);
  b.dnsServers.push_back(std::move(*server));
  return {};
}

hcommon::Status setDns(Build& b) {
  const CoreOptions& o = b.options;
  if (auto s = addServer(b, "dns-remote", o.RemoteDnsAddress, "dns-direct",
                         o.RemoteDnsDomainStrategy, b.mainTag);
      !s) {
    return s;
  }
  if (auto s = addServer(b, "dns-trick-direct", std::string(kTrickDnsAddress), "dns-direct",
                         o.DirectDnsDomainStrategy, kDirectFragmentHide);
      !s) {
    return s;
  }
  if (auto s = addServer(b, "dns-direct", o.DirectDnsAddress, "dns-local",
                         o.DirectDnsDomainStrategy, kDirectFragmentHide);
      !s) {
    return s;
  }
  return addServer(b, "dns-local", "local", "", DomainStrategy::AsIs, kDirectHide);
}

void setNtp(Build& b) {
  if (!b.options.EnableNTP) return;
  b.ntp = {{"enabled", true}, {"server", std::string(kNtpServer)}};
  b.ntp["server_port"] = 123;
  b.ntp["interval"] = durationText(12 * 3600);
}

Json routeTo(Json rule, const std::string& outbound) {
  rule["action"] = "route";
  rule["outbound"] = outbound;
  return rule;
}

void setRoutingOptions(Build& b) {
  const CoreOptions& o = b.options;
  Json& rules = b.routeRules;
  rules.push_back({{"inbound", {"dns-in"}}, {"action", "hijack-dns"}});
  rules.push_back({{"port", {53}}, {"action", "hijack-dns"}});
  rules.push_back(routeTo({{"ip_cidr", {"10.10.34.0/24"}}}, b.mainTag));
  if (o.BlockAds)
    rules.push_back(routeTo({{"rule_set", {"geosite-category-ads-all"}}}, kBlockHide));
  Json chinaSites = {{"rule_set", kChinaSiteSets}};
  if (equalFold(o.Region, "cn")) {
    // The service carries traffic bound for the region; the rest of the world goes direct.
    rules.push_back(routeTo({{"rule_set", {"geoip-cn"}}}, "select"));
    rules.push_back(routeTo(chinaSites, "select"));
    rules.push_back(routeTo({{"rule_set", {"geosite-geolocation-!cn"}}}, kDirectHide));
  } else {
    rules.push_back(routeTo({{"rule_set", {"geosite-geolocation-!cn"}}}, "select"));
    rules.push_back(routeTo({{"rule_set", {"geoip-cn"}}}, kDirectHide));
    rules.push_back(routeTo(chinaSites, kDirectHide));
  }
  if (o.BypassLAN) rules.push_back(routeTo({{"ip_is_private", true}}, kBypassHide));
  std::string ntpServer = b.ntp.is_object() ? stringAt(b.ntp, "server") : std::string();
  if (!ntpServer.empty()) rules.push_back(routeTo({{"domain", {ntpServer}}}, kDirectHide));
  if (o.BlockQuic) rules.push_back(routeTo({{"network", {"udp"}}, {"port", {443}}}, kBlockHide));

  for (const auto& name : legacyBundledRuleSets()) {
    b.ruleSets.push_back({{"type", "local"},
                          {"tag", name},
                          {"format", "binary"},
                          {"path", "rule-set/" + name + ".srs"}});
  }

  if (!o.EnableDNSRouting) return;
  auto test = base::parseUrl(o.ConnectionTestUrl);
  // A URL without a host (text without "scheme://" among them) names nothing to route.
  if (test && test->host && !test->host->empty()) {
    Json rule = {{"domain", {*test->host}}, {"action", "route"}, {"server", "dns-remote"}};
    rule["rewrite_ttl"] = 30000;
    b.dnsRules.push_back(rule);
  }
  if (!ntpServer.empty()) {
    Json rule = {{"domain", {ntpServer}}, {"action", "route"}, {"server", "dns-direct"}};
    rule["rewrite_ttl"] = 30000;
    b.dnsRules.push_back(rule);
  }
}

// WARP is switched off for this build when the profile already carries the WARP WireGuard key.
bool warpAlreadyPresent(const CoreOptions& o, const Json& input) {
  auto outbounds = input.find("outbounds");
  if (outbounds == input.end() || !outbounds->is_array()) return false;
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object() || stringAt(outbound, "type") != "wireguard") continue;
    std::string key = stringAt(outbound, "private_key");
    if (key == o.Warp.WireguardConfig.PrivateKey || key == "p1") return true;
  }
  return false;
}

// With the core's "mux" on, a server whose kind can carry a multiplexed session and that sets no
// "multiplex" of its own gets one from the core options. VLESS with a flow cannot: the flow
// needs a connection of its own for each stream.
void applyMux(Json& outbound, const MuxOptions& mux) {
  static const std::set<std::string> kMultiplexable = {"vless", "vmess", "trojan", "shadowsocks"};
  if (!mux.Enable || outbound.contains("multiplex")) return;
  const std::string type = stringAt(outbound, "type");
  if (!kMultiplexable.count(type)) return;
  if (type == "vless" && !stringAt(outbound, "flow").empty()) return;
  Json multiplex = {{"enabled", true},
                    {"protocol", mux.Protocol.empty() ? std::string("h2mux") : mux.Protocol}};
  if (mux.MaxStreams > 0) multiplex["max_streams"] = mux.MaxStreams;
  multiplex["padding"] = mux.Padding;
  outbound["multiplex"] = std::move(multiplex);
}

hcommon::Status setOutbounds(Build& b, const Json& input) {
  const CoreOptions& o = b.options;
  const std::string& mode = o.Warp.Mode;
  Json processed = Json::array();
  const bool warpAdded = b.warpEnabled && (mode == "warp_over_proxy" || mode == "proxy_over_warp");
  if (warpAdded) {
    WarpWireguardConfig wg =
        o.Warp.WireguardConfig.PrivateKey.empty() ? WarpWireguardConfig{} : o.Warp.WireguardConfig;
    auto warp =
        GenerateWarpSingbox(wg, o.Warp.CleanIP, o.Warp.CleanPort, o.Warp.FakePackets,
                            o.Warp.FakePacketSize, o.Warp.FakePacketDelay, o.Warp.FakePacketMode);
    if (!warp) return hcommon::fail("failed to generate warp config: " + warp.error().message);
    (*warp)["tag"] = kWarpTag;
    (*warp)["detour"] = mode == "warp_over_proxy" ? std::string("select") : kDirectHide;
    processed.push_back(std::move(*warp));
  }
  std::vector<std::string> members;
  auto outbounds = input.find("outbounds");
  if (outbounds != input.end() && outbounds->is_array()) {
    for (const auto& outbound : *outbounds) {
      if (!outbound.is_object()) continue;
      std::string tag = stringAt(outbound, "tag");
      std::string type = stringAt(outbound, "type");
      if (kReservedTags.count(tag) || kSkippedTypes.count(type) || kSkippedTags.count(tag))
        continue;
      // The generated WARP outbound owns its tag; an input one would make the tag ambiguous.
      if (tag == kWarpTag && warpAdded) continue;
      Json kept = outbound;
      if (!contains(tag, kHideMarker)) members.push_back(tag);
      if (b.warpEnabled && mode == "proxy_over_warp" && type != "dns" &&
          stringAt(kept, "detour").empty()) {
        kept["detour"] = kWarpTag;
      }
      applyMux(kept, o.Mux);
      processed.push_back(std::move(kept));
    }
  }
  // Endpoints (WireGuard servers in the newer form) are servers like the outbounds: kept and made
  // members under the same rules, after the outbounds.
  Json endpoints = Json::array();
  if (auto in = input.find("endpoints"); in != input.end() && in->is_array()) {
    for (const auto& endpoint : *in) {
      if (!endpoint.is_object()) continue;
      std::string tag = stringAt(endpoint, "tag");
      if (kReservedTags.count(tag) || kSkippedTags.count(tag) || (tag == kWarpTag && warpAdded))
        continue;
      if (!contains(tag, kHideMarker)) members.push_back(tag);
      endpoints.push_back(endpoint);
    }
  }
  // With no server at all the groups still need a member: traffic then goes direct, which is all
  // such a profile can mean.
  Json autoMembers = members.empty() ? Json::array({kDirectHide}) : Json(members);
  std::int64_t interval = o.URLTestInterval.count();
  Json autoGroup = {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", autoMembers}};
  if (!o.ConnectionTestUrl.empty()) autoGroup["url"] = o.ConnectionTestUrl;
  if (interval != 0) autoGroup["interval"] = durationText(interval);
  autoGroup["tolerance"] = 1;
  if (interval != 0) autoGroup["idle_timeout"] = durationText(interval * 3);
  autoGroup["interrupt_exist_connections"] = true;

  std::string defaultTag = "auto";
  for (const auto& m : members) {
    if (contains(m, kDefaultMarker)) defaultTag = m;
  }
  Json selectMembers = Json::array({"auto"});
  for (const auto& m : members) selectMembers.push_back(m);
  Json select = {{"type", "selector"},
                 {"tag", "select"},
                 {"outbounds", selectMembers},
                 {"default", defaultTag},
                 {"interrupt_exist_connections", true}};

  b.outbounds.push_back(select);
  b.outbounds.push_back(autoGroup);
  for (auto& p : processed) b.outbounds.push_back(std::move(p));
  b.outbounds.push_back({{"type", "direct"}, {"tag", kDirectHide}});
  b.outbounds.push_back({{"type", "direct"}, {"tag", kDirectFragmentHide}});
  b.outbounds.push_back({{"type", "direct"}, {"tag", kBypassHide}});
  b.outbounds.push_back({{"type", "block"}, {"tag", kBlockHide}});
  b.endpoints = std::move(endpoints);
  return {};
}

hcommon::Status setFakeDns(Build& b) {
  if (!b.options.EnableFakeDNS) return {};
  b.fakeIP = true;
  if (auto s = addServer(b, "dns-fake", "fakeip", "", DomainStrategy::AsIs, ""); !s) return s;
  b.dnsRules.push_back({{"inbound", {"tun-in"}},
                        {"action", "route"},
                        {"server", "dns-fake"},
                        {"disable_cache", true}});
  return {};
}

// The host name of a server text, or the empty text for IP addresses (bracketed or not).
std::string getHostnameIfNotIP(const std::string& server) {
  if (server.empty() || IsIPText(server)) return {};
  return server;
}

// Each proxy's server name is resolved along that proxy's own path.
hcommon::Status addForceDirect(Build& b) {
  std::vector<std::string> hostOrder;
  std::map<std::string, std::string> detourOf;
  for (const auto& outbound : b.outbounds) {
    std::string host = getHostnameIfNotIP(stringAt(outbound, "server"));
    if (host.empty()) continue;
    std::string detour = stringAt(outbound, "detour");
    if (detour.empty()) detour = kDirectHide;
    auto it = detourOf.find(host);
    if (it == detourOf.end()) {
      hostOrder.push_back(host);
      detourOf[host] = detour;
    } else if (detour == kDirectHide) {
      it->second = detour;
    }
  }
  std::vector<std::string> detours;
  std::map<std::string, std::vector<std::string>> hostsOf;
  for (const auto& host : hostOrder) {
    const std::string& d = detourOf[host];
    if (!hostsOf.count(d)) detours.push_back(d);
    hostsOf[d].push_back(host);
  }
  Json rules = Json::array();
  for (const auto& d : detours) {
    std::string serverTag = "dns-direct";
    if (d != kDirectHide) {
      serverTag = "dns-" + d;
      auto server = buildDNSServer(serverTag, b.options.RemoteDnsAddress, "dns-direct",
                                   b.options.RemoteDnsDomainStrategy, d);
      if (!server) {
        return hcommon::fail("build dns server for detour " + hcommon::Quote(d) + ": " +
                             server.error().message);
      }
      b.dnsServers.push_back(std::move(*server));
    }
    rules.push_back({{"domain", hostsOf[d]}, {"action", "route"}, {"server", serverTag}});
  }
  for (auto& r : b.dnsRules) rules.push_back(std::move(r));
  b.dnsRules = std::move(rules);
  return {};
}

Json assemble(Build& b) {
  Json out = Json::object();
  out["log"] = b.log;
  Json dns = {{"servers", b.dnsServers}};
  if (!b.dnsRules.empty()) dns["rules"] = b.dnsRules;
  dns["final"] = "dns-remote";
  if (b.fakeIP) dns["fakeip"] = {{"enabled", true}};
  if (b.options.IndependentDNSCache) dns["independent_cache"] = true;
  out["dns"] = dns;
  if (b.ntp.is_object()) out["ntp"] = b.ntp;
  out["inbounds"] = b.inbounds;
  out["outbounds"] = b.outbounds;
  if (!b.endpoints.empty()) out["endpoints"] = b.endpoints;
  out["route"] = {{"rules", b.routeRules},
                  {"rule_set", b.ruleSets},
                  {"final", kDirectHide},
                  {"auto_detect_interface", true}};
  if (b.experimental.is_object()) out["experimental"] = b.experimental;
  return out;
}

}  // namespace

hcommon::Result<EngineConfig> GenerateRuntimeOptions(CoreOptions options,
                                                     const EngineConfig& input) {
  Build b;
  b.options = std::move(options);
  if (b.options.EnableFullConfig) {
    if (auto in = input.find("inbounds"); in != input.end() && in->is_array()) b.inbounds = *in;
  }
  // Whether the WARP outbound is added is known from the inputs alone, so the main tag is decided
  // once and never names an outbound the build leaves out.
  b.warpEnabled = b.options.Warp.EnableWarp && !warpAlreadyPresent(b.options, input);
  if (!b.warpEnabled) b.options.Warp.EnableWarp = false;
  b.mainTag = b.warpEnabled && b.options.Warp.Mode == "warp_over_proxy" ? std::string(kWarpTag)
                                                                        : std::string("select");
  try {
    setClashAPI(b);
  } catch (const std::exception& e) {
    return hcommon::fail(e.what());
  }
  setLog(b);
  setInbound(b);
  if (auto s = setDns(b); !s) return std::unexpected(s.error());
  setNtp(b);
  setRoutingOptions(b);
  if (auto s = setOutbounds(b, input); !s) return std::unexpected(s.error());
  if (auto s = setFakeDns(b); !s) return std::unexpected(s.error());
  if (auto s = addForceDirect(b); !s) return std::unexpected(s.error());
  return assemble(b);
}

}  // namespace tarnwick::config
