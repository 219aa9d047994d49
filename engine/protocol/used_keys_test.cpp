// Which members of an entry each kind runs: a member the kind does not run is refused by name
// when the instance is built, each member it runs is accepted.
#include <gtest/gtest.h>

#include "engine/box.h"
#include "engine/protocol/wireguard/noise.h"
#include "engine/testing/box_config.h"
#include "engine/testing/temp_dir.h"

namespace engine {
namespace {
namespace groups_tun_wireguard {

using nlohmann::json;

struct Row {
  const char* section;  // "outbounds", "inbounds" or "endpoints"
  json entry;           // a valid entry of the kind, tagged
  std::string key;
  json value;
  std::string refused;  // empty: accepted; else the message after the entry's path
};

// Builds (does not start) an instance holding `entry` first in `section`, next to the direct
// outbounds "a" and "b"; returns the failure's text, empty when it builds.
std::string buildFailure(const char* section, const json& entry) {
  json doc = {{"outbounds", {{{"type", "direct"}, {"tag", "a"}}, {{"type", "direct"}, {"tag", "b"}}}}};
  if (std::string_view(section) == "outbounds")
    doc["outbounds"].insert(doc["outbounds"].begin(), entry);
  else
    doc[section] = json::array({entry});
  try {
    Box::create(testing::configFrom(doc));
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The members every dialling kind runs (protocol::dialerKeys()), with values they accept.
std::vector<std::pair<std::string, json>> dialerMembers() {
  return {{"detour", "a"},
          {"bind_interface", "lo"},
          {"inet4_bind_address", "127.0.0.1"},
          {"inet6_bind_address", "::1"},
          {"routing_mark", 7},
          {"connect_timeout", "3s"},
          {"domain_strategy", "prefer_ipv4"}};
}

TEST(UsedKeys, GroupsTunAndWireGuard) {
  const std::string key = protocol::wireguard::keyText(
      protocol::wireguard::publicKeyOf(protocol::wireguard::generatePrivateKey()));
  const json selector = {{"type", "selector"}, {"tag", "g"}, {"outbounds", {"a", "b"}}};
  const json urltest = {{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"a", "b"}}};
  const json tun = {{"type", "tun"}, {"tag", "t"}, {"address", {"172.19.0.1/30"}}};
  const json wgOutbound = {{"type", "wireguard"},        {"tag", "w"},
                           {"server", "127.0.0.1"},      {"server_port", 51820},
                           {"local_address", {"10.0.0.2/32"}}, {"private_key", key},
                           {"peer_public_key", key}};
  const json wgEndpoint = {
      {"type", "wireguard"},
      {"tag", "w"},
      {"address", {"10.0.0.2/32"}},
      {"private_key", key},
      {"peers", {{{"address", "127.0.0.1"}, {"port", 51820}, {"public_key", key}}}}};

  std::vector<Row> rows = {
      {"outbounds", selector, "outbounds", json{"b", "a"}, ""},
      {"outbounds", selector, "default", "b", ""},
      {"outbounds", selector, "interrupt_exist_connections", true, ""},
      {"outbounds", urltest, "url", "http://127.0.0.1:1/", ""},
      {"outbounds", urltest, "interval", "1m", ""},
      {"outbounds", urltest, "tolerance", 10, ""},
      {"outbounds", urltest, "idle_timeout", "5m", ""},
      {"outbounds", urltest, "interrupt_exist_connections", true, ""},
      // What the core's builders put in a TUN inbound, then the rest the inbound runs.
      {"inbounds", tun, "mtu", 1500, ""},
      {"inbounds", tun, "auto_route", true, ""},
      {"inbounds", tun, "strict_route", true, ""},
      {"inbounds", tun, "stack", "gvisor", ""},
      {"inbounds", tun, "sniff", true, ""},
      {"inbounds", tun, "endpoint_independent_nat", true, ""},
      {"inbounds", tun, "domain_strategy", "ipv4_only", ""},
      {"inbounds", tun, "interface_name", "vex-tun", ""},
      {"inbounds", tun, "inet4_address", {"172.19.0.5/30"}, ""},
      {"inbounds", tun, "inet6_address", {"fdfe::1/126"}, ""},
      {"inbounds", tun, "iproute2_table_index", 100, ""},
      {"inbounds", tun, "iproute2_rule_index", 8000, ""},
      {"inbounds", tun, "route_address", {"10.0.0.0/8"}, ""},
      {"inbounds", tun, "route_exclude_address", {"10.1.0.0/16"}, ""},
      {"inbounds", tun, "inet4_route_address", {"10.0.0.0/8"}, ""},
      {"inbounds", tun, "inet6_route_address", {"fd00::/8"}, ""},
      {"inbounds", tun, "inet4_route_exclude_address", {"10.1.0.0/16"}, ""},
      {"inbounds", tun, "inet6_route_exclude_address", {"fd01::/16"}, ""},
      {"inbounds", tun, "sniff_override_destination", true, ""},
      {"inbounds", tun, "include_android_user", {0}, ""},
      {"inbounds", tun, "include_package", {"org.example"}, ""},
      {"inbounds", tun, "exclude_package", {"org.example"}, ""},
      {"inbounds", tun, "platform", {{"http_proxy", {{"enabled", true}}}}, ""},
      {"inbounds", tun, "gso", true, "not supported: gso"},
      {"inbounds", tun, "udp_timeout", "1m", "not supported: udp_timeout"},
      {"inbounds", tun, "auto_redirect", true, "not supported: auto_redirect"},
      {"inbounds", tun, "exclude_interface", {"eth0"}, "not supported: exclude_interface"},
      {"inbounds", tun, "sniff_timeout", "1s", "not supported: sniff_timeout"},
      // The generated WARP outbound's members, then the rest of the outbound form.
      {"outbounds", wgOutbound, "name", "WARP", ""},
      {"outbounds", wgOutbound, "mtu", 1330, ""},
      {"outbounds", wgOutbound, "address", {"172.16.0.2/24"}, ""},
      {"outbounds", wgOutbound, "peers",
       {{{"address", "127.0.0.1"}, {"port", 2408}, {"public_key", key}, {"reserved", {1, 2, 3}}}}, ""},
      {"outbounds", wgOutbound, "interface_name", "wg0", ""},
      {"outbounds", wgOutbound, "pre_shared_key", key, ""},
      {"outbounds", wgOutbound, "reserved", {0, 0, 1}, ""},
      {"outbounds", wgOutbound, "workers", 2, ""},
      {"outbounds", wgOutbound, "system_interface", true,
       "system_interface: a kernel interface is not supported"},
      {"outbounds", wgOutbound, "network", "udp", "not supported: network"},
      {"outbounds", wgOutbound, "fake_packets", "1-3", "not supported: fake_packets"},
      {"outbounds", wgOutbound, "tcp_fast_open", true, "not supported: tcp_fast_open"},
      {"endpoints", wgEndpoint, "name", "wg0", ""},
      {"endpoints", wgEndpoint, "mtu", 1280, ""},
      {"endpoints", wgEndpoint, "workers", 2, ""},
      {"endpoints", wgEndpoint, "system", true, "system: a kernel interface is not supported"},
      {"endpoints", wgEndpoint, "listen_port", 51820, "not supported: listen_port"},
      {"endpoints", wgEndpoint, "udp_timeout", "1m", "not supported: udp_timeout"},
  };
  for (const json* wg : {&wgOutbound, &wgEndpoint}) {
    const char* section = wg == &wgOutbound ? "outbounds" : "endpoints";
    for (auto& [member, value] : dialerMembers()) rows.push_back({section, *wg, member, value, ""});
  }
  for (const auto& row : rows) {
    json entry = row.entry;
    entry[row.key] = row.value;
    SCOPED_TRACE(entry.dump());
    const std::string failure = buildFailure(row.section, entry);
    if (row.refused.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(failure, std::string(row.section) + "[0] (" + entry["tag"].get<std::string>() +
                             "): " + row.refused);
    }
  }
}

TEST(UsedKeys, CacheFile) {
  testing::TempDir dir;
  const json kept = {{"enabled", true}, {"path", dir.file("cache.db")}};
  const std::pair<std::string, json> stores[] = {
      {"cache_id", "work"}, {"store_fakeip", true}, {"store_rdrc", true}, {"rdrc_timeout", "1h"}};
  for (bool enabled : {true, false}) {
    json section = kept;
    section["enabled"] = enabled;
    EXPECT_NO_THROW(Box::create(testing::configFrom({{"experimental", {{"cache_file", section}}}})));
    for (const auto& [member, value] : stores) {
      json refused = section;
      refused[member] = value;
      SCOPED_TRACE(refused.dump());
      try {
        Box::create(testing::configFrom({{"experimental", {{"cache_file", refused}}}}));
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "not supported: experimental.cache_file." + member);
      }
    }
  }
}

}  // namespace groups_tun_wireguard
}  // namespace
}  // namespace engine
