#include "tarnwick-core/config/route_rule.h"

#include <array>
#include <utility>

namespace tarnwick::config {
namespace {

constexpr std::array<std::string_view, 4> kOutboundNames = {"proxy", "direct",
                                                            "direct_with_fragment", "block"};
constexpr std::array<std::string_view, 3> kNetworkNames = {"all", "tcp", "udp"};
constexpr std::array<std::string_view, 6> kProtocolNames = {"tls",  "http", "quic",
                                                            "stun", "dns",  "bittorrent"};

template <typename Enum, std::size_t N>
std::string_view nameOf(const std::array<std::string_view, N>& names, Enum value) {
  auto index = static_cast<std::int64_t>(value);
  if (index < 0 || index >= static_cast<std::int64_t>(N)) return {};
  return names[static_cast<std::size_t>(index)];
}

template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view OutboundName(Outbound value) { return nameOf(kOutboundNames, value); }
std::string_view NetworkName(Network value) { return nameOf(kNetworkNames, value); }
std::string_view ProtocolName(Protocol value) { return nameOf(kProtocolNames, value); }
std::optional<Outbound> OutboundFromName(std::string_view name) {
  return valueOf<Outbound>(kOutboundNames, name);
}
std::optional<Network> NetworkFromName(std::string_view name) {
  return valueOf<Network>(kNetworkNames, name);
}
std::optional<Protocol> ProtocolFromName(std::string_view name) {
  return valueOf<Protocol>(kProtocolNames, name);
}

}  // namespace tarnwick::config
