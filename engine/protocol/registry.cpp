#include "engine/protocol/registry.h"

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
  (void)r;
  // One line per kind: r.addOutbound("type", name::makeOutbound);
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
