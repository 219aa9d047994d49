#include "engine/protocol/registry.h"

#include "engine/protocol/anytls/anytls_kind.h"
#include "engine/protocol/block/block_outbound.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/direct/direct_inbound.h"
#include "engine/protocol/direct/direct_outbound.h"
#include "engine/protocol/dns/dns_outbound.h"
#include "engine/protocol/group/groups.h"
#include "engine/protocol/http/http_outbound.h"
#include "engine/protocol/hysteria/hysteria_kind.h"
#include "engine/protocol/hysteria2/hysteria2_kind.h"
#include "engine/protocol/mixed/mixed_inbound.h"
#include "engine/protocol/shadowsocks/shadowsocks_kind.h"
#include "engine/protocol/shadowtls/shadowtls_kind.h"
#include "engine/protocol/socks/socks_outbound.h"
#include "engine/protocol/ssh/ssh_kind.h"
#include "engine/protocol/trojan/trojan_kind.h"
#include "engine/protocol/tuic/tuic_kind.h"
#include "engine/protocol/tun/tun_inbound.h"
#include "engine/protocol/vless/vless_kind.h"
#include "engine/protocol/vmess/vmess_kind.h"
#include "engine/protocol/wireguard/wireguard_endpoint.h"
#include "engine/protocol/tls_layer.h"

namespace engine::protocol {

void Registry::addOutbound(const std::string& type, OutboundFactory factory, UsedKeys used) {
  outbounds_[type] = {std::move(factory), std::move(used)};
}
void Registry::addInbound(const std::string& type, InboundFactory factory, UsedKeys used) {
  inbounds_[type] = {std::move(factory), std::move(used)};
}
void Registry::addLayer(const std::string& name, LayerFactory factory) {
  layers_[name] = std::move(factory);
}

void Registry::addEndpoint(const std::string& type, EndpointFactory factory, UsedKeys used) {
  endpoints_[type] = {std::move(factory), std::move(used)};
}
const Kind<EndpointFactory>* Registry::endpoint(const std::string& type) const {
  auto it = endpoints_.find(type);
  return it == endpoints_.end() ? nullptr : &it->second;
}

const Kind<OutboundFactory>* Registry::outbound(const std::string& type) const {
  auto it = outbounds_.find(type);
  return it == outbounds_.end() ? nullptr : &it->second;
}
const Kind<InboundFactory>* Registry::inbound(const std::string& type) const {
  auto it = inbounds_.find(type);
  return it == inbounds_.end() ? nullptr : &it->second;
}
const LayerFactory* Registry::layer(const std::string& name) const {
  auto it = layers_.find(name);
  return it == layers_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::outboundTypes() const {
  std::vector<std::string> v;
  for (const auto& [k, _] : outbounds_) v.push_back(k);
  return v;
}
std::vector<std::string> Registry::inboundTypes() const {
  std::vector<std::string> v;
  for (const auto& [k, _] : inbounds_) v.push_back(k);
  return v;
}

void registerBuiltinKinds(Registry& r) {
  // Inbounds.
  r.addInbound("mixed", mixed::makeInbound, mixed::usedKeys());
  r.addInbound("direct", direct::makeInbound, direct::inboundKeys());
  // The TUN's uid, interface and rule-set filters are not applied, so they stay refused: ignored,
  // they would capture traffic the configuration keeps out of the tunnel.
  r.addInbound(
      "tun", tun::makeInbound,
      UsedKeys{{"interface_name", "mtu", "address", "inet4_address", "inet6_address", "auto_route",
                "iproute2_table_index", "iproute2_rule_index", "strict_route", "route_address",
                "route_exclude_address", "inet4_route_address", "inet6_route_address",
                "inet4_route_exclude_address", "inet6_route_exclude_address",
                "endpoint_independent_nat", "stack", "sniff", "sniff_override_destination",
                "sniff_timeout", "domain_strategy",
                // Android users and packages, and the mobile platforms' proxy: none
                // exists on a Linux desktop, so they name nothing to filter or set.
                "include_android_user", "include_package", "exclude_package", "platform"}});
  // Outbounds.
  r.addOutbound("direct", direct::makeOutbound, tcpDialerKeys());
  r.addOutbound("block", block::makeOutbound, UsedKeys::value_type{});
  r.addOutbound("dns", dns::makeOutbound, UsedKeys::value_type{});
  r.addOutbound("selector", group::makeSelector,
                UsedKeys{{"outbounds", "default", "interrupt_exist_connections"}});
  r.addOutbound("urltest", group::makeUrlTest,
                UsedKeys{{"outbounds", "url", "interval", "tolerance", "idle_timeout",
                          "interrupt_exist_connections"}});
  r.addOutbound("socks", socks::makeOutbound, socks::usedKeys());
  r.addOutbound("http", http::makeOutbound, http::usedKeys());
  r.addOutbound("shadowsocks", shadowsocks::makeOutbound, shadowsocks::usedKeys());
  r.addOutbound("shadowtls", shadowtls::makeOutbound, shadowtls::usedKeys());
  r.addOutbound("trojan", trojan::makeOutbound, trojan::usedKeys());
  r.addOutbound("vmess", vmess::makeOutbound, vmess::usedKeys());
  r.addOutbound("vless", vless::makeOutbound, vless::usedKeys());
  r.addOutbound("hysteria", hysteria::makeOutbound, hysteria::usedKeys());
  r.addOutbound("hysteria2", hysteria2::makeOutbound, hysteria2::usedKeys());
  r.addOutbound("tuic", tuic::makeOutbound, tuic::usedKeys());
  r.addOutbound("ssh", ssh::makeOutbound, ssh::usedKeys());
  r.addOutbound("anytls", anytls::makeOutbound, anytls::usedKeys());
  // WireGuard runs in user space: the interface names ("name", "interface_name") name a kernel
  // interface only, and "workers" only tunes how many threads seal packets (the instance's I/O
  // threads do). "system"/"system_interface" are read to refuse a kernel interface by name.
  const auto wireGuardKeys = [](std::set<std::string, std::less<>> keys) {
    keys.insert(dialerKeys().begin(), dialerKeys().end());
    return UsedKeys{std::move(keys)};
  };
  r.addOutbound("wireguard", wireguard::makeOutbound,
                wireGuardKeys({"server", "server_port", "system_interface", "interface_name",
                               "name", "local_address", "address", "private_key", "peer_public_key",
                               "pre_shared_key", "reserved", "peers", "workers", "mtu"}));
  // Endpoints.
  r.addEndpoint(
      "wireguard", wireguard::makeEndpointEntry,
      wireGuardKeys({"system", "name", "mtu", "address", "private_key", "peers", "workers"}));
  // Stream layers.
  r.addLayer("tls", tlsLayer);
}

const Registry& builtinRegistry() {
  static const Registry* registry = [] {
    auto* r = new Registry;  // never destroyed: engine threads may outlive static destructors
    registerBuiltinKinds(*r);
    return r;
  }();
  return *registry;
}

}  // namespace engine::protocol
