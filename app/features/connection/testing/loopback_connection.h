// A profile configuration whose only node is a shadowsocks server on loopback, and options for
// a proxy-only connection whose every address is on loopback (header-only; tests and
// benchmarks).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/singbox/model/singbox_config_option.h"

namespace app::features::connection::testing {

inline constexpr char kLoopbackMethod[] = "aes-128-gcm";

// `viaNode`: the port of a loopback web server that the route sends through the node (the
// desktop's region policy sends what no rule names direct).
inline nlohmann::json loopbackShadowsocksProfile(int ssPort, const std::string& password,
                                                 std::optional<int> viaNode = std::nullopt) {
  nlohmann::json rules = nlohmann::json::array();
  if (viaNode) {
    rules.push_back({{"ip_cidr", {"127.0.0.1/32"}}, {"port", {*viaNode}}, {"outbound", "node-1"}});
  }
  nlohmann::json profile = {{"log", {{"level", "info"}, {"output", "box.log"}}},
                            {"outbounds",
                             {{{"type", "shadowsocks"},
                               {"tag", "node-1"},
                               {"server", "127.0.0.1"},
                               {"server_port", ssPort},
                               {"method", kLoopbackMethod},
                               {"password", password}}}},
                            {"route", {{"rules", rules}, {"final", "node-1"}}}};
  return profile;
}

// The ports are the caller's free loopback ports.
struct LoopbackPorts {
  int mixed = 0, dns = 0, localDns = 0, tproxy = 0, clashApi = 0;
};

inline singbox::SingboxConfigOption loopbackOptions(const LoopbackPorts& p) {
  singbox::SingboxConfigOption o;
  o.region = "other";
  o.remoteDnsAddress = "udp://127.0.0.1:" + std::to_string(p.dns);
  o.directDnsAddress = o.remoteDnsAddress;
  o.mixedPort = p.mixed;
  o.localDnsPort = p.localDns;
  o.tproxyPort = p.tproxy;
  o.connectionTestUrl = "http://127.0.0.1:" + std::to_string(p.dns) + "/generate_204";
  o.urlTestInterval = std::chrono::minutes(10);
  o.clashApiPort = p.clashApi;
  return o;
}

}  // namespace app::features::connection::testing
