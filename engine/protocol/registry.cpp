#include "engine/protocol/registry.h"

#include "engine/option/codec.h"

#include "engine/protocol/block/block_outbound.h"
#include "engine/protocol/dialer.h"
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
#include "engine/transport/tls/tls_layer.h"

namespace engine::protocol {

namespace {

nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

}  // namespace

OutboundFactory fromJson(JsonOutboundFactory factory) {
  return [f = std::move(factory)](const option::Outbound& entry, BuildContext& ctx) {
    return f(plain(option::encodeOutbound(entry)), ctx);
  };
}
InboundFactory fromJson(JsonInboundFactory factory) {
  return [f = std::move(factory)](const option::Inbound& entry, BuildContext& ctx) {
    return f(plain(option::encodeInbound(entry)), ctx);
  };
}
EndpointFactory endpointFromJson(JsonOutboundFactory factory) {
  return [f = std::move(factory)](const option::Endpoint& entry, BuildContext& ctx) {
    return f(plain(option::encodeEndpoint(entry)), ctx);
  };
}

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
  r.addInbound("tun", fromJson(JsonInboundFactory(tun::makeInbound)));
  // Outbounds.
  r.addOutbound("direct", direct::makeOutbound, dialerKeys());
  r.addOutbound("block", block::makeOutbound, UsedKeys::value_type{});
  r.addOutbound("dns", dns::makeOutbound, UsedKeys::value_type{});
  r.addOutbound("selector", fromJson(JsonOutboundFactory(group::makeSelector)));
  r.addOutbound("urltest", fromJson(JsonOutboundFactory(group::makeUrlTest)));
  r.addOutbound("socks", socks::makeOutbound, socks::usedKeys());
  r.addOutbound("http", http::makeOutbound, http::usedKeys());
  r.addOutbound("shadowsocks", shadowsocks::makeOutbound, shadowsocks::usedKeys());
  r.addOutbound("trojan", trojan::makeOutbound, trojan::usedKeys());
  r.addOutbound("vmess", vmess::makeOutbound, vmess::usedKeys());
  r.addOutbound("vless", vless::makeOutbound, vless::usedKeys());
  r.addOutbound("wireguard", fromJson(JsonOutboundFactory(wireguard::makeOutbound)));
  // Endpoints.
  r.addEndpoint("wireguard", endpointFromJson(wireguard::makeEndpointEntry));
  // Stream layers.
  r.addLayer("tls", transport::tlsLayer);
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
