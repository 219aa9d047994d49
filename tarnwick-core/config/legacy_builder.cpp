#include "tarnwick-core/config/legacy_builder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/url.h"
#include "tarnwick-core/config/build_settings.h"
#include "tarnwick-core/config/dns_server_builder.h"
#include "tarnwick-core/config/ip_text.h"
#include "tarnwick-core/config/warp_endpoint.h"
#include "tarnwick-core/hcommon/quote.h"
#include "tarnwick-core/hcommon/text.h"

namespace tarnwick::config {
namespace {

namespace option = engine::option;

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
  option::LogOptions log;
  std::vector<option::Inbound> inbounds;
  std::vector<option::DnsServer> dnsServers;
  std::vector<option::DnsRule> dnsRules;
  bool fakeIP = false;
  std::optional<option::NtpOptions> ntp;
  std::vector<option::RouteRule> routeRules;
  std::vector<option::RuleSet> ruleSets;
  std::vector<option::Outbound> outbounds;
  std::vector<option::Endpoint> endpoints;
  std::optional<option::ExperimentalOptions> experimental;
};

void setClashAPI(Build& b) {
  if (!b.options.EnableClashApi) return;
  if (b.options.ClashApiSecret.empty()) b.options.ClashApiSecret = generateRandomString();
  option::ExperimentalOptions experimental;
  experimental.clashApi.emplace();
  experimental.clashApi->externalController = "127.0.0.1:" + std::to_string(b.options.ClashApiPort);
  experimental.clashApi->secret = b.options.ClashApiSecret;
  experimental.cacheFile.emplace();
  experimental.cacheFile->enabled = true;
  experimental.cacheFile->path = "data/clash.db";
  b.experimental = std::move(experimental);
}

void setLog(Build& b) {
  b.log.level = b.options.LogLevel;
  b.log.output = b.options.LogFile.empty() ? std::string("data/box.log") : b.options.LogFile;
}

option::ListenOptions listenAt(const std::string& listen, std::uint16_t port) {
  option::ListenOptions out;
  out.listen = listen;
  out.listenPort = port;
  return out;
}

void setInbound(Build& b) {
  const CoreOptions& o = b.options;
  std::vector<option::Inbound> built;
  if (o.EnableTun || o.EnableTunService) {
    option::TunInboundOptions tun;
    tun.mtu = o.MTU;
    if (o.IPv6Mode == DomainStrategy::IPv4Only) {
      tun.address = {"172.19.0.1/28"};
    } else if (o.IPv6Mode == DomainStrategy::IPv6Only) {
      tun.address = {"fdfe:dcba:9876::1/126"};
    } else {
      tun.address = {"172.19.0.1/28", "fdfe:dcba:9876::1/126"};
    }
    tun.autoRoute = true;
    tun.strictRoute = o.StrictRoute;
    tun.stack = o.TUNStack;
    tun.listen.sniff = true;
    tun.endpointIndependentNat = true;
    if (o.ResolveDestination) tun.listen.domainStrategy = EngineDomainStrategy(o.IPv6Mode);
    built.push_back(option::Inbound{"tun", "tun-in", std::move(tun)});
  }
  std::string listen = o.AllowConnectionFromLAN ? "0.0.0.0" : "127.0.0.1";
  option::MixedInboundOptions mixed;
  mixed.listen = listenAt(listen, o.MixedPort);
  mixed.setSystemProxy = o.SetSystemProxy;
  built.push_back(option::Inbound{"mixed", "mixed-in", std::move(mixed)});
  option::DirectInboundOptions dns;
  dns.listen = listenAt(listen, o.LocalDnsPort);
  built.push_back(option::Inbound{"direct", "dns-in", std::move(dns)});
  // A profile inbound (kept by "enable-full-config") that shares a tag with one built here gives
  // way to it: the core's own inbounds listen where the core options say, and tags are unique.
  std::erase_if(b.inbounds, [&](const option::Inbound& in) {
    return std::any_of(built.begin(), built.end(),
                       [&](const option::Inbound& own) { return own.tag == in.tag; });
  });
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
  option::NtpOptions ntp;
  ntp.enabled = true;
  ntp.server = std::string(kNtpServer);
  ntp.serverPort = 123;
  ntp.interval = std::chrono::hours(12);
  b.ntp = std::move(ntp);
}

option::RouteRule routeTo(option::RuleMatchers match, const std::string& outbound) {
  option::RouteRule rule;
  rule.match = std::move(match);
  rule.action.action = "route";
  rule.action.outbound = outbound;
  return rule;
}

option::RouteRule hijackDns(option::RuleMatchers match) {
  option::RouteRule rule;
  rule.match = std::move(match);
  rule.action.action = "hijack-dns";
  return rule;
}

option::RuleMatchers ruleSets(std::vector<std::string> tags) {
  option::RuleMatchers match;
  match.ruleSet = std::move(tags);
  return match;
}

option::DnsRule dnsRouteTo(option::RuleMatchers match, const std::string& server) {
  option::DnsRule rule;
  rule.match = std::move(match);
  rule.action.action = "route";
  rule.action.server = server;
  return rule;
}

option::RuleMatchers domains(std::vector<std::string> names) {
  option::RuleMatchers match;
  match.domain = std::move(names);
  return match;
}

void setRoutingOptions(Build& b) {
  const CoreOptions& o = b.options;
  auto& rules = b.routeRules;
  {
    option::RuleMatchers dnsIn;
    dnsIn.inbound = {"dns-in"};
    rules.push_back(hijackDns(std::move(dnsIn)));
    option::RuleMatchers port53;
    port53.port = {53};
    rules.push_back(hijackDns(std::move(port53)));
    option::RuleMatchers service;
    service.ipCidr = {"10.10.34.0/24"};
    rules.push_back(routeTo(std::move(service), b.mainTag));
  }
  if (o.BlockAds) rules.push_back(routeTo(ruleSets({"geosite-category-ads-all"}), kBlockHide));
  const std::vector<std::string> chinaSites(kChinaSiteSets.begin(), kChinaSiteSets.end());
  if (equalFold(o.Region, "cn")) {
    // The service carries traffic bound for the region; the rest of the world goes direct.
    rules.push_back(routeTo(ruleSets({"geoip-cn"}), "select"));
    rules.push_back(routeTo(ruleSets(chinaSites), "select"));
    rules.push_back(routeTo(ruleSets({"geosite-geolocation-!cn"}), kDirectHide));
  } else {
    rules.push_back(routeTo(ruleSets({"geosite-geolocation-!cn"}), "select"));
    rules.push_back(routeTo(ruleSets({"geoip-cn"}), kDirectHide));
    rules.push_back(routeTo(ruleSets(chinaSites), kDirectHide));
  }
  if (o.BypassLAN) {
    option::RuleMatchers lan;
    lan.ipIsPrivate = true;
    rules.push_back(routeTo(std::move(lan), kBypassHide));
  }
  std::string ntpServer = b.ntp ? b.ntp->server : std::string();
  if (!ntpServer.empty()) rules.push_back(routeTo(domains({ntpServer}), kDirectHide));
  if (o.BlockQuic) {
    option::RuleMatchers quic;
    quic.network = {"udp"};
    quic.port = {443};
    rules.push_back(routeTo(std::move(quic), kBlockHide));
  }

  for (const auto& name : legacyBundledRuleSets()) {
    option::RuleSet set;
    set.type = "local";
    set.tag = name;
    set.format = "binary";
    set.path = "rule-set/" + name + ".srs";
    b.ruleSets.push_back(std::move(set));
  }

  if (!o.EnableDNSRouting) return;
  auto test = base::parseUrl(o.ConnectionTestUrl);
  // A URL without a host (text without "scheme://" among them) names nothing to route.
  if (test && test->host && !test->host->empty()) {
    auto rule = dnsRouteTo(domains({*test->host}), "dns-remote");
    rule.action.rewriteTtl = 30000;
    b.dnsRules.push_back(std::move(rule));
  }
  if (!ntpServer.empty()) {
    auto rule = dnsRouteTo(domains({ntpServer}), "dns-direct");
    rule.action.rewriteTtl = 30000;
    b.dnsRules.push_back(std::move(rule));
  }
}

// WARP is switched off for this build when the profile already carries the WARP WireGuard key.
bool warpAlreadyPresent(const CoreOptions& o, const option::Options& input) {
  for (const auto& outbound : input.outbounds) {
    const auto* wireguard = outbound.as<option::WireGuardOutboundOptions>();
    if (wireguard == nullptr) continue;
    const std::string& key = wireguard->privateKey;
    if (key == o.Warp.WireguardConfig.PrivateKey || key == "p1") return true;
  }
  return false;
}

// The multiplex options of the kinds that can carry a multiplexed session, or nullptr.
option::MultiplexOptions* multiplexOf(option::Outbound& outbound) {
  return outbound.options.visit([](auto& o) -> option::MultiplexOptions* {
    if constexpr (requires { o.multiplex; })
      return &o.multiplex;
    else
      return nullptr;
  });
}

// With the core's "mux" on, a server whose kind can carry a multiplexed session and that sets no
// "multiplex" of its own gets one from the core options. VLESS with a flow cannot: the flow
// needs a connection of its own for each stream.
void applyMux(option::Outbound& outbound, const MuxOptions& mux) {
  static const std::set<std::string> kMultiplexable = {"vless", "vmess", "trojan", "shadowsocks"};
  if (!mux.Enable || !kMultiplexable.count(outbound.type)) return;
  option::MultiplexOptions* multiplex = multiplexOf(outbound);
  if (multiplex == nullptr || *multiplex != option::MultiplexOptions{}) return;
  if (const auto* vless = outbound.as<option::VlessOutboundOptions>();
      vless && !vless->flow.empty())
    return;
  multiplex->enabled = true;
  multiplex->protocol = mux.Protocol.empty() ? std::string("h2mux") : mux.Protocol;
  multiplex->maxStreams = mux.MaxStreams > 0 ? mux.MaxStreams : 0;
  multiplex->padding = mux.Padding;
}

option::Outbound directOutbound(const std::string& tag) {
  return option::Outbound{"direct", tag, option::DirectOutboundOptions{}};
}

// The input's outbounds and endpoints are moved into the build: at thousands of servers, copies
// of them (and a list grown one server at a time) cost more than the rest of the build.
hcommon::Status setOutbounds(Build& b, option::Options& input) {
  const CoreOptions& o = b.options;
  const std::string& mode = o.Warp.Mode;
  // The groups come first, built once their members are known: two places are kept for them.
  b.outbounds.reserve(input.outbounds.size() + 7);
  b.outbounds.resize(2);
  const bool warpAdded = b.warpEnabled && (mode == "warp_over_proxy" || mode == "proxy_over_warp");
  if (warpAdded) {
    WarpWireguardConfig wg =
        o.Warp.WireguardConfig.PrivateKey.empty() ? WarpWireguardConfig{} : o.Warp.WireguardConfig;
    auto warp =
        GenerateWarpSingbox(wg, o.Warp.CleanIP, o.Warp.CleanPort, o.Warp.FakePackets,
                            o.Warp.FakePacketSize, o.Warp.FakePacketDelay, o.Warp.FakePacketMode);
    if (!warp) return hcommon::fail("failed to generate warp config: " + warp.error().message);
    warp->tag = kWarpTag;
    option::dialerOptions(warp->options)->detour =
        mode == "warp_over_proxy" ? std::string("select") : kDirectHide;
    b.outbounds.push_back(std::move(*warp));
  }
  std::vector<std::string> members;
  members.reserve(input.outbounds.size() + input.endpoints.size());
  for (auto& outbound : input.outbounds) {
    const std::string& tag = outbound.tag;
    if (kReservedTags.count(tag) || kSkippedTypes.count(outbound.type) || kSkippedTags.count(tag))
      continue;
    // The generated WARP outbound owns its tag; an input one would make the tag ambiguous.
    if (tag == kWarpTag && warpAdded) continue;
    if (!contains(tag, kHideMarker)) members.push_back(tag);
    option::Outbound kept = std::move(outbound);
    if (b.warpEnabled && mode == "proxy_over_warp" && kept.type != "dns") {
      if (auto* dialer = option::dialerOptions(kept.options); dialer && dialer->detour.empty())
        dialer->detour = kWarpTag;
    }
    applyMux(kept, o.Mux);
    b.outbounds.push_back(std::move(kept));
  }
  // Endpoints (WireGuard servers in the newer form) are servers like the outbounds: kept and made
  // members under the same rules, after the outbounds.
  std::vector<option::Endpoint> endpoints;
  for (auto& endpoint : input.endpoints) {
    const std::string& tag = endpoint.tag;
    if (kReservedTags.count(tag) || kSkippedTags.count(tag) || (tag == kWarpTag && warpAdded))
      continue;
    if (!contains(tag, kHideMarker)) members.push_back(tag);
    endpoints.push_back(std::move(endpoint));
  }
  // With no server at all the groups still need a member: traffic then goes direct, which is all
  // such a profile can mean.
  std::chrono::seconds interval(o.URLTestInterval.count());
  option::UrlTestOutboundOptions autoGroup;
  autoGroup.outbounds = members.empty() ? std::vector<std::string>{kDirectHide} : members;
  autoGroup.url = o.ConnectionTestUrl;
  autoGroup.interval = interval;
  autoGroup.tolerance = 1;
  autoGroup.idleTimeout = interval * 3;
  autoGroup.interruptExistConnections = true;

  std::string defaultTag = "auto";
  for (const auto& m : members) {
    if (contains(m, kDefaultMarker)) defaultTag = m;
  }
  option::SelectorOutboundOptions select;
  select.outbounds.push_back("auto");
  select.outbounds.insert(select.outbounds.end(), members.begin(), members.end());
  select.defaultTag = defaultTag;
  select.interruptExistConnections = true;

  b.outbounds[0] = option::Outbound{"selector", "select", std::move(select)};
  b.outbounds[1] = option::Outbound{"urltest", "auto", std::move(autoGroup)};
  b.outbounds.push_back(directOutbound(kDirectHide));
  b.outbounds.push_back(directOutbound(kDirectFragmentHide));
  b.outbounds.push_back(directOutbound(kBypassHide));
  b.outbounds.push_back(option::Outbound{"block", kBlockHide, option::BlockOutboundOptions{}});
  b.endpoints = std::move(endpoints);
  return {};
}

hcommon::Status setFakeDns(Build& b) {
  if (!b.options.EnableFakeDNS) return {};
  b.fakeIP = true;
  if (auto s = addServer(b, "dns-fake", "fakeip", "", DomainStrategy::AsIs, ""); !s) return s;
  option::RuleMatchers tun;
  tun.inbound = {"tun-in"};
  auto rule = dnsRouteTo(std::move(tun), "dns-fake");
  rule.action.disableCache = true;
  b.dnsRules.push_back(std::move(rule));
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
    const auto* server = option::serverOptions(outbound.options);
    std::string host = getHostnameIfNotIP(server != nullptr ? server->server : std::string());
    if (host.empty()) continue;
    const auto* dialer = option::dialerOptions(outbound.options);
    std::string detour = dialer != nullptr ? dialer->detour : std::string();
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
  std::vector<option::DnsRule> rules;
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
    rules.push_back(dnsRouteTo(domains(hostsOf[d]), serverTag));
  }
  for (auto& r : b.dnsRules) rules.push_back(std::move(r));
  b.dnsRules = std::move(rules);
  return {};
}

option::Options assemble(Build& b) {
  option::Options out;
  out.log = std::move(b.log);
  out.dns.emplace();
  out.dns->servers = std::move(b.dnsServers);
  out.dns->rules = std::move(b.dnsRules);
  out.dns->final = "dns-remote";
  if (b.fakeIP) {
    out.dns->fakeip.emplace();
    out.dns->fakeip->enabled = true;
  }
  out.dns->independentCache = b.options.IndependentDNSCache;
  out.ntp = std::move(b.ntp);
  out.inbounds = std::move(b.inbounds);
  out.outbounds = std::move(b.outbounds);
  out.endpoints = std::move(b.endpoints);
  out.route.emplace();
  out.route->rules = std::move(b.routeRules);
  out.route->ruleSet = std::move(b.ruleSets);
  out.route->final = kDirectHide;
  out.route->autoDetectInterface = true;
  out.experimental = std::move(b.experimental);
  return out;
}

}  // namespace

namespace {

// Removes from `absent` every tag that a rule other than a plain route rule names (a logical
// rule's part, a DNS rule): those keep their set, and the engine says what it cannot read.
template <class Rule>
void keepNamedElsewhere(const std::vector<Rule>& rules, bool plainToo,
                        std::set<std::string>& absent) {
  for (const auto& rule : rules) {
    if (rule.isLogical()) {
      keepNamedElsewhere(rule.rules, true, absent);
    } else if (plainToo) {
      for (const auto& tag : rule.match.ruleSet) absent.erase(tag);
    }
  }
}

}  // namespace

void DropAbsentBundledRuleSets(option::Options& configuration,
                               const std::filesystem::path& workingDir) {
  if (!configuration.route) return;
  auto& route = *configuration.route;
  const auto bundled = legacyBundledRuleSets();
  std::set<std::string> absent;
  for (const auto& set : route.ruleSet) {
    const bool ours = set.type == "local" &&
                      std::find(bundled.begin(), bundled.end(), set.tag) != bundled.end() &&
                      set.path == "rule-set/" + set.tag + ".srs";
    std::error_code ec;
    if (ours && !std::filesystem::exists(workingDir / set.path, ec)) absent.insert(set.tag);
  }
  keepNamedElsewhere(route.rules, false, absent);
  if (configuration.dns) keepNamedElsewhere(configuration.dns->rules, true, absent);
  if (absent.empty()) return;
  std::erase_if(route.ruleSet,
                [&](const option::RuleSet& set) { return absent.contains(set.tag); });
  // A rule left without sets could never match: it goes, whatever else it matches by.
  std::erase_if(route.rules, [&](option::RouteRule& rule) {
    auto& sets = rule.match.ruleSet;
    if (rule.isLogical() || sets.empty()) return false;
    std::erase_if(sets, [&](const std::string& tag) { return absent.contains(tag); });
    return sets.empty();
  });
}

hcommon::Result<option::Options> GenerateRuntimeOptions(CoreOptions options,
                                                        const option::Options& input) {
  // Only what the build reads is copied.
  option::Options read;
  read.outbounds = input.outbounds;
  read.endpoints = input.endpoints;
  if (options.EnableFullConfig) read.inbounds = input.inbounds;
  return GenerateRuntimeOptions(std::move(options), std::move(read));
}

hcommon::Result<option::Options> GenerateRuntimeOptions(CoreOptions options,
                                                        option::Options&& input) {
  Build b;
  b.options = std::move(options);
  if (b.options.EnableFullConfig) b.inbounds = std::move(input.inbounds);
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
