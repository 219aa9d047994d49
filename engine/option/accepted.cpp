#include "engine/option/accepted.h"

#include <functional>
#include <set>

#include "engine/option/codec.h"

namespace engine::option {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMobileNetwork =
    "mobile platforms' choice of network (Wi-Fi, cellular): the desktop has one default route";
constexpr std::string_view kInboundSockets =
    "they tune the sockets of the mixed and direct inbounds, whose clients are the desktop's own "
    "programs: the sockets keep the system's settings";
constexpr std::string_view kKernelTls =
    "kernel TLS offload is not set up: records are sealed in the engine, and the bytes sent are "
    "the same";
constexpr std::string_view kBrutal =
    "TCP Brutal needs its kernel module: the streams keep the kernel's congestion control";
constexpr std::string_view kHttpTuning =
    "they tune the HTTP/2 and HTTP/3 proxy connections, which are not made: the connection is "
    "HTTP/1.1";
constexpr std::string_view kQuicPacket =
    "the QUIC layer starts at QUIC's smallest packet and grows it by path MTU discovery";
constexpr std::string_view kQuicStreams = "the server sets how many streams a client may open";
constexpr std::string_view kGecko =
    "the piece sizes of the gecko obfuscator, which is not built: salamander sends packets whole";
constexpr std::string_view kKernelWireGuard =
    "a kernel interface is not made: the tunnel runs in user space";
constexpr std::string_view kWireGuardListen =
    "they tune the flows of peers that dial in, and the endpoint listens for none";
constexpr std::string_view kNeighbors =
    "LAN devices (their MAC addresses and host names) are not looked up: the rules on them are "
    "refused";
constexpr std::string_view kRouteUdp =
    "they tune a route action's UDP flows, which keep the engine's own handling";
constexpr std::string_view kNoDrop = "a rejecting rule always answers: it never turns to dropping";
constexpr std::string_view kCacheStores = "the cache file keeps the groups' selections only";
constexpr std::string_view kCacheWrites = "each selection is written to the cache file at once";
constexpr std::string_view kOlderCache = "older members: the cache_file section replaces them";
constexpr std::string_view kPanel =
    "the panel is not downloaded: the external_ui folder serves what it holds";
constexpr std::string_view kOrigin =
    "the API answers its own origin only: pages served elsewhere are not let in";
constexpr std::string_view kV2RayApi = "the V2Ray statistics API is not served";

constexpr AcceptedMember kAccepted[] = {
    {"dial", "reuse_addr", "an outgoing socket has no listening address to share"},
    {"dial", "tcp_multi_path", "Multipath TCP is not opened: the connection is plain TCP"},
    {"dial", "protect_path", "Android's socket protection: no such service on Linux"},
    {"dial", "network_strategy", kMobileNetwork},
    {"dial", "network_type", kMobileNetwork},
    {"dial", "fallback_network_type", kMobileNetwork},
    {"listen", "tcp_fast_open", kInboundSockets},
    {"listen", "tcp_multi_path", kInboundSockets},
    {"listen", "udp_fragment", kInboundSockets},
    {"listen", "disable_tcp_keep_alive", kInboundSockets},
    {"listen", "tcp_keep_alive", kInboundSockets},
    {"listen", "tcp_keep_alive_interval", kInboundSockets},
    {"listen", "udp_timeout", kInboundSockets},
    {"listen", "sniff_timeout",
     "sniffing is a route rule action: the inbound sniffs nothing to time"},
    {"listen", "udp_disable_domain_unmapping",
     "the inbound answers UDP from the addresses the answers came from"},
    {"tls", "kernel_tx", kKernelTls},
    {"tls", "kernel_rx", kKernelTls},
    {"tls", "fragment_fallback_delay",
     "the fallback to whole records after a delay is not run: the fragments are always sent"},
    {"tls", "engine",
     "the platform TLS stacks it chooses between are not on Linux: the engine's own runs"},
    {"multiplex", "brutal", kBrutal},
    {"multiplex", "brutal.enabled", kBrutal},
    {"multiplex", "brutal.up_mbps", kBrutal},
    {"multiplex", "brutal.down_mbps", kBrutal},
    {"outbound http", "idle_timeout", kHttpTuning},
    {"outbound http", "keep_alive_period", kHttpTuning},
    {"outbound http", "stream_receive_window", kHttpTuning},
    {"outbound http", "connection_receive_window", kHttpTuning},
    {"outbound http", "max_concurrent_streams", kHttpTuning},
    {"outbound http", "initial_packet_size", kHttpTuning},
    {"outbound http", "disable_path_mtu_discovery", kHttpTuning},
    {"outbound wireguard", "interface_name", kKernelWireGuard},
    {"outbound wireguard", "workers", kKernelWireGuard},
    {"outbound wireguard", "gso", kKernelWireGuard},
    {"outbound hysteria", "initial_packet_size", kQuicPacket},
    {"outbound hysteria", "max_concurrent_streams", kQuicStreams},
    {"outbound hysteria2", "brutal_debug", "a debugging switch of another congestion controller"},
    {"outbound hysteria2", "obfs.min_packet_size", kGecko},
    {"outbound hysteria2", "obfs.max_packet_size", kGecko},
    {"outbound hysteria2", "initial_packet_size", kQuicPacket},
    {"outbound hysteria2", "max_concurrent_streams", kQuicStreams},
    {"outbound hysteria2", "bbr_profile",
     "the tuning profiles of another BBR implementation are not built"},
    {"outbound tuic", "initial_packet_size", kQuicPacket},
    {"outbound tuic", "max_concurrent_streams", kQuicStreams},
    {"endpoint wireguard", "udp_timeout", kWireGuardListen},
    {"endpoint wireguard", "udp_mapping", kWireGuardListen},
    {"endpoint wireguard", "udp_filtering", kWireGuardListen},
    {"endpoint wireguard", "udp_nat_max", kWireGuardListen},
    {"endpoint wireguard", "on_demand",
     "the tunnel is kept up for the life of the instance: it is not brought up and down with "
     "its use"},
    {"inbound tun", "udp_timeout", "the tunnel's UDP flows keep the engine's own idle time"},
    {"inbound tun", "gso", "the device's segmentation offload is not set up"},
    {"inbound tun", "multi_queue", "the tunnel device is opened with one queue"},
    {"route", "default_network_strategy", kMobileNetwork},
    {"route", "default_network_type", kMobileNetwork},
    {"route", "default_fallback_network_type", kMobileNetwork},
    {"route", "default_fallback_delay", kMobileNetwork},
    {"route", "find_neighbor", kNeighbors},
    {"route", "dhcp_lease_files", kNeighbors},
    {"route rule", "network_strategy", kMobileNetwork},
    {"route rule", "fallback_delay", kMobileNetwork},
    {"route rule", "udp_disable_domain_unmapping", kRouteUdp},
    {"route rule", "udp_connect", kRouteUdp},
    {"route rule", "udp_timeout", kRouteUdp},
    {"route rule", "no_drop", kNoDrop},
    {"dns rule", "no_drop", kNoDrop},
    {"dns server legacy", "address_fallback_delay",
     "the server's own address is asked for once, not raced between the address families"},
    {"dns server local", "neighbor_domain",
     "LAN devices are not looked up: names under it are asked as any other"},
    {"experimental", "cache_file.cache_id", kCacheStores},
    {"experimental", "cache_file.store_fakeip", kCacheStores},
    {"experimental", "cache_file.store_rdrc", kCacheStores},
    {"experimental", "cache_file.rdrc_timeout", kCacheStores},
    {"experimental", "cache_file.store_dns", kCacheStores},
    {"experimental", "cache_file.buffer_size", kCacheWrites},
    {"experimental", "cache_file.flush_interval", kCacheWrites},
    {"experimental", "clash_api.external_ui_download_url", kPanel},
    {"experimental", "clash_api.external_ui_download_detour", kPanel},
    {"experimental", "clash_api.access_control_allow_origin", kOrigin},
    {"experimental", "clash_api.access_control_allow_private_network", kOrigin},
    {"experimental", "clash_api.store_mode", kOlderCache},
    {"experimental", "clash_api.store_selected", kOlderCache},
    {"experimental", "clash_api.store_fakeip", kOlderCache},
    {"experimental", "clash_api.cache_file", kOlderCache},
    {"experimental", "clash_api.cache_id", kOlderCache},
    {"experimental", "v2ray_api", kV2RayApi},
    {"experimental", "v2ray_api.listen", kV2RayApi},
    {"experimental", "v2ray_api.stats", kV2RayApi},
    {"ntp", "write_to_system", "the system clock is not set: the engine keeps its own offset"},
};

using Visit = std::function<void(Json& record, const std::string& path)>;

void eachIn(Json& list, const std::string& path, const Visit& visit,
            const std::function<bool(const Json&)>& pick = {}) {
  if (!list.is_array()) return;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].is_object() && (!pick || pick(list[i])))
      visit(list[i], path + "[" + std::to_string(i) + "]");
}

// Rules and the rules inside their logical rules.
void eachRule(Json& list, const std::string& path, const Visit& visit) {
  eachIn(list, path, [&](Json& rule, const std::string& at) {
    visit(rule, at);
    if (rule.contains("rules")) eachRule(rule["rules"], at + ".rules", visit);
  });
}

Json* child(Json& parent, const char* key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

// Every record of `document` that `where` names.
void eachRecord(Json& document, std::string_view where, const Visit& visit) {
  const auto typed = [](std::string_view type) {
    return [type](const Json& e) { return e.value("type", std::string()) == type; };
  };
  Json* outbounds = child(document, "outbounds");
  Json* endpoints = child(document, "endpoints");
  Json* inbounds = child(document, "inbounds");
  Json* dns = child(document, "dns");
  Json* servers = dns ? child(*dns, "servers") : nullptr;
  const auto inList = [&](Json* list, const char* path, const Visit& v,
                          const std::function<bool(const Json&)>& pick = {}) {
    if (list) eachIn(*list, path, v, pick);
  };
  const auto nested = [&](const char* key) {
    return [&visit, key](Json& e, const std::string& at) {
      if (Json* inner = child(e, key)) visit(*inner, at + "." + key);
    };
  };
  if (where == "dial") {
    inList(outbounds, "outbounds", visit);
    inList(endpoints, "endpoints", visit);
    inList(servers, "dns.servers", visit, [](const Json& e) { return e.contains("type"); });
  } else if (where == "listen") {
    // The inbounds the "listen" rows speak of; the TUN inbound's own rows are its kind's.
    inList(inbounds, "inbounds", visit, [](const Json& e) {
      const std::string type = e.value("type", std::string());
      return type == "mixed" || type == "direct";
    });
  } else if (where == "tls" || where == "multiplex") {
    inList(outbounds, "outbounds", nested(where == "tls" ? "tls" : "multiplex"));
  } else if (where.starts_with("outbound ")) {
    inList(outbounds, "outbounds", visit, typed(where.substr(9)));
  } else if (where.starts_with("endpoint ")) {
    inList(endpoints, "endpoints", visit, typed(where.substr(9)));
  } else if (where.starts_with("inbound ")) {
    inList(inbounds, "inbounds", visit, typed(where.substr(8)));
  } else if (where == "dns server legacy") {
    inList(servers, "dns.servers", visit, [](const Json& e) { return !e.contains("type"); });
  } else if (where.starts_with("dns server ")) {
    inList(servers, "dns.servers", visit, typed(where.substr(11)));
  } else if (where == "route rule") {
    if (Json* route = child(document, "route"))
      if (Json* rules = child(*route, "rules")) eachRule(*rules, "route.rules", visit);
  } else if (where == "dns rule") {
    if (Json* rules = dns ? child(*dns, "rules") : nullptr) eachRule(*rules, "dns.rules", visit);
  } else if (where == "route" || where == "experimental" || where == "ntp") {
    const std::string key(where);
    if (Json* section = child(document, key.c_str())) visit(*section, key);
  }
}

}  // namespace

std::span<const AcceptedMember> acceptedMembers() { return kAccepted; }

std::vector<std::string> dropAcceptedMembers(Json& document) {
  std::vector<std::string> warnings;
  for (const auto& a : kAccepted) {
    std::string first;
    eachRecord(document, a.where, [&](Json& record, const std::string& path) {
      // Down the dotted path to the record holding the member.
      Json* at = &record;
      std::string member(a.member), at_path = path;
      for (auto dot = member.find('.'); dot != std::string::npos; dot = member.find('.')) {
        const std::string key = member.substr(0, dot);
        at_path += "." + key;
        at = child(*at, key.c_str());
        if (!at) return;
        member = member.substr(dot + 1);
      }
      if (!at->is_object() || !at->contains(member)) return;
      at->erase(member);
      if (first.empty()) first = at_path + "." + member;
    });
    if (!first.empty())
      warnings.push_back(first + " has no effect and is accepted: " + std::string(a.reason));
  }
  return warnings;
}

std::optional<Options> withoutAcceptedMembers(const Options& options,
                                              std::vector<std::string>& warnings) {
  Json document = encodeOptions(options);
  std::vector<std::string> found = dropAcceptedMembers(document);
  if (found.empty()) return std::nullopt;
  // What decoded once decodes again with fewer members.
  auto decoded = decodeOptionsJson(std::move(document));
  if (!decoded) return std::nullopt;
  warnings.insert(warnings.end(), found.begin(), found.end());
  return std::move(*decoded);
}

}  // namespace engine::option
