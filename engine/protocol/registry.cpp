#include "engine/protocol/registry.h"

#include "engine/protocol/block/block_outbound.h"
#include "engine/protocol/direct/direct_inbound.h"
#include "engine/protocol/direct/direct_outbound.h"
#include "engine/protocol/dns/dns_outbound.h"
#include "engine/protocol/group/groups.h"
#include "engine/protocol/http/http_outbound.h"
#include "engine/protocol/mixed/mixed_inbound.h"
#include "engine/protocol/shadowsocks/shadowsocks_kind.h"
#include "engine/protocol/socks/socks_outbound.h"
#include "engine/protocol/trojan/trojan_kind.h"
#include "engine/protocol/tun/tun_inbound.h"
#include "engine/protocol/vless/vless_kind.h"
#include "engine/protocol/vmess/vmess_kind.h"
#include "engine/protocol/wireguard/wireguard_endpoint.h"
#include "engine/protocol/tls_layer.h"

namespace engine::protocol {

void Registry::addOutbound(const std::string& type, OutboundFactory factory) {
  outbounds_[type] = std::move(factory);
}
void Registry::addInbound(const std::string& type, InboundFactory factory) {
  inbounds_[type] = std::move(factory);
}
void Registry::addLayer(const std::string& name, LayerFactory factory) {
  layers_[name] = std::move(factory);
}

void Registry::addEndpoint(const std::string& type, OutboundFactory factory) {
  endpoints_[type] = std::move(factory);
}
const OutboundFactory* Registry::endpoint(const std::string& type) const {
  auto it = endpoints_.find(type);
  return it == endpoints_.end() ? nullptr : &it->second;
}

const OutboundFactory* Registry::outbound(const std::string& type) const {
  auto it = outbounds_.find(type);
  return it == outbounds_.end() ? nullptr : &it->second;
}
const InboundFactory* Registry::inbound(const std::string& type) const {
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
  r.addInbound("mixed", mixed::makeInbound);
  r.addInbound("direct", direct::makeInbound);
  r.addInbound("tun", tun::makeInbound);
  // Outbounds.
  r.addOutbound("direct", direct::makeOutbound);
  r.addOutbound("block", block::makeOutbound);
  r.addOutbound("dns", dns::makeOutbound);
  r.addOutbound("selector", group::makeSelector);
  r.addOutbound("urltest", group::makeUrlTest);
  r.addOutbound("socks", socks::makeOutbound);
  r.addOutbound("http", http::makeOutbound);
  r.addOutbound("shadowsocks", shadowsocks::makeOutbound);
  r.addOutbound("trojan", trojan::makeOutbound);
  r.addOutbound("vmess", vmess::makeOutbound);
  r.addOutbound("vless", vless::makeOutbound);
  r.addOutbound("wireguard", wireguard::makeOutbound);
  // Endpoints.
  r.addEndpoint("wireguard", wireguard::makeEndpointEntry);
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
