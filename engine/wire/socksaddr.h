// A destination or source of a connection: a domain name or an IP address, and a port.
// When both are known (a sniffed or resolved name) the address is what is dialled and the domain
// is what rules match.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace engine::adapter {

struct Socksaddr {
  std::string domain;             // empty when only the address is known
  boost::asio::ip::address addr;  // unspecified (default) when only the domain is known
  uint16_t port = 0;

  bool isDomain() const { return !domain.empty() && addr.is_unspecified(); }
  bool hasAddr() const { return !addr.is_unspecified(); }
  // "host:port", with IPv6 addresses in brackets; the domain wins when both are set.
  std::string toString() const;

  static Socksaddr fromEndpoint(const boost::asio::ip::tcp::endpoint& ep);
  static Socksaddr fromEndpoint(const boost::asio::ip::udp::endpoint& ep);
  // Parses a host that is either an IP literal (IPv6 with or without brackets) or a domain.
  static Socksaddr fromHostPort(const std::string& host, uint16_t port);
};

bool operator==(const Socksaddr& a, const Socksaddr& b);

}  // namespace engine::adapter
