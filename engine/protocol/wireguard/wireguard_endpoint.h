// The "wireguard" endpoint (and the older "wireguard" outbound form): a WireGuard interface in
// user space. Dials become TCP connections and UDP sockets of the user-space stack, whose IP
// packets are sealed by the peer chosen by its allowed IPs and sent over UDP through the
// endpoint's own dialer (detour, bind interface, routing mark). A dial waits for the peer's
// handshake within the connect time-out and fails naming the endpoint and peer when none
// completes; the instance keeps running.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound.h"
#include "engine/netstack/ip_prefix.h"
#include "engine/protocol/registry.h"
#include "engine/protocol/wireguard/noise.h"

namespace engine::option {
struct WireGuardEndpointOptions;
struct WireGuardOutboundOptions;
}  // namespace engine::option

namespace engine::protocol::wireguard {

struct PeerSettings {
  std::string host;  // the peer's UDP address
  uint16_t port = 0;
  Key publicKey{};
  Key presharedKey{};
  std::vector<netstack::IpPrefix> allowedIps;  // empty: everything
  std::chrono::seconds persistentKeepalive{0};
  std::array<uint8_t, 3> reserved{};
};

struct EndpointSettings {
  std::string tag;
  std::string type = "wireguard";
  std::vector<netstack::IpPrefix> addresses;  // the interface's own addresses
  Key privateKey{};
  std::vector<PeerSettings> peers;
  uint32_t mtu = 1408;
};

// Throws std::invalid_argument naming the field on a malformed key, prefix or missing peer.
EndpointSettings settingsFrom(const std::string& tag, const option::WireGuardEndpointOptions& o);
EndpointSettings settingsFrom(const std::string& tag, const option::WireGuardOutboundOptions& o);

class WireGuardEndpoint;
// The outbound for `settings`; `dialer` carries its UDP packets (detour, bind options).
std::shared_ptr<adapter::Outbound> makeEndpoint(EndpointSettings settings,
                                                adapter::DialerPtr dialer, BuildContext& ctx);

// Registry factories: the outbound form and the endpoint form of the entry.
std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);
std::shared_ptr<adapter::Outbound> makeEndpointEntry(const option::Endpoint& entry,
                                                     BuildContext& ctx);

}  // namespace engine::protocol::wireguard
