// An address prefix ("10.0.0.2/32", "fd00::/8") as the TUN inbound and the WireGuard endpoint
// use it: an interface address with its prefix length, or a range of allowed or routed addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace engine::netstack {

struct IpPrefix {
  boost::asio::ip::address address;
  unsigned length = 0;

  // Throws std::invalid_argument naming the text when it is not a prefix. A bare address is
  // taken as a single-address prefix when `allowBare` is set.
  static IpPrefix parse(std::string_view text, bool allowBare = false);
  bool contains(const boost::asio::ip::address& a) const;
  // The prefix with the host bits cleared.
  IpPrefix network() const;
  std::string toString() const;
};

}  // namespace engine::netstack
