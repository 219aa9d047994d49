#include "tarnwick-core/config/warp_endpoint.h"

#include <array>
#include <vector>

#include "base/base64.h"
#include "tarnwick-core/config/build_settings.h"
#include "tarnwick-core/config/ip_text.h"

namespace tarnwick::config {
namespace {

// Standard base64 with padding. Decoding stops at the first malformed group; the bytes of the
// complete groups before it are kept.
std::vector<std::uint8_t> decodeBase64Prefix(std::string_view text) {
  std::string bytes;
  base::base64DecodeGroups(text, bytes);
  return {bytes.begin(), bytes.end()};
}

hcommon::Result<engine::option::Outbound> wireGuardToSingbox(
    const std::string& host, std::uint16_t port, const std::string& privateKey,
    const std::string& localAddressIPv4, const std::string& localAddressIPv6,
    const std::string& peerPublicKey, const std::string& clientID) {
  std::vector<std::uint8_t> reserved{0, 0, 0};
  auto bytes = decodeBase64Prefix(clientID);
  if (bytes.size() >= 3) reserved = {bytes[0], bytes[1], bytes[2]};
  std::string v4 = localAddressIPv4 + "/24";
  std::string v6 = localAddressIPv6 + "/128";
  for (const auto& prefix : {v4, v6}) {
    if (auto ok = ParsePrefix(prefix); !ok) return std::unexpected(ok.error());
  }
  engine::option::WireGuardPeerOptions peer;
  peer.address = host;
  // A peer on port 0 can never be reached; the service's own port stands in.
  peer.port = port == 0 ? kWarpDefaultPort : port;
  peer.publicKey = peerPublicKey;
  peer.reserved = std::move(reserved);
  engine::option::WireGuardOutboundOptions wireguard;
  wireguard.name = "WARP";
  wireguard.mtu = 1330;
  wireguard.privateKey = privateKey;
  wireguard.address = {v4, v6};
  wireguard.peers = {std::move(peer)};
  return engine::option::Outbound{"wireguard", "WARP", std::move(wireguard)};
}

}  // namespace

hcommon::Result<engine::option::Outbound> GenerateWarpSingbox(
    const WarpWireguardConfig& wireguard, const std::string& host, std::uint16_t port,
    const std::string&, const std::string&, const std::string&, const std::string&) {
  std::string endpoint = host;
  if (endpoint.empty() || endpoint == "auto" || endpoint == "auto4" || endpoint == "auto6") {
    endpoint = std::string(kWarpDefaultEndpoint);
  }
  return wireGuardToSingbox(endpoint, port, wireguard.PrivateKey, wireguard.LocalAddressIPv4,
                            wireguard.LocalAddressIPv6, wireguard.PeerPublicKey,
                            wireguard.ClientID);
}

}  // namespace tarnwick::config
