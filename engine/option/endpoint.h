// Endpoints: protocols that are an inbound and an outbound at once. Only WireGuard is decoded.
// Endpoint tags share the outbounds' namespace: detours and rules may name either.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/option/dialer.h"
#include "engine/option/duration.h"
#include "engine/option/listable.h"
#include "engine/option/outbound.h"

namespace engine::option {

struct WireGuardEndpointOptions {
  bool system = false;
  std::string name;
  std::uint32_t mtu = 0;
  Listable<std::string> address;  // prefixes of the interface
  std::string privateKey;
  std::uint16_t listenPort = 0;
  std::vector<WireGuardPeerOptions> peers;  // "address", "port", "public_key", ...
  Duration udpTimeout{};
  std::uint32_t workers = 0;
  DialerOptions dialer;
  bool operator==(const WireGuardEndpointOptions&) const = default;
};

template <class V>
void describe(V& v, WireGuardEndpointOptions& o) {
  v("system", o.system);
  v("name", o.name);
  v("mtu", o.mtu);
  v("address", o.address);
  v("private_key", o.privateKey);
  v("listen_port", o.listenPort);
  v("peers", o.peers);
  v("udp_timeout", o.udpTimeout);
  v("workers", o.workers);
  describe(v, o.dialer);
}

using EndpointOptions = std::variant<WireGuardEndpointOptions>;

struct Endpoint {
  std::string type;
  std::string tag;
  EndpointOptions options;

  template <class T>
  T* as() {
    return std::get_if<T>(&options);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&options);
  }
  bool operator==(const Endpoint&) const = default;
};

}  // namespace engine::option
