/*
 * Builds Socksaddr values from socket endpoints or host text, and prints and compares them. Host
 * text that parses as an IP literal fills `addr`; other text is kept unchanged as `domain`,
 * without any check of the name.
 */
#include "engine/wire/socksaddr.h"

namespace engine::adapter {

std::string Socksaddr::toString() const {
  std::string host;
  if (!domain.empty()) {
    host = domain;
  } else if (addr.is_v6()) {
    host = "[" + addr.to_string() + "]";
  } else {
    host = addr.to_string();
  }
  return host + ":" + std::to_string(port);
}

Socksaddr Socksaddr::fromEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  Socksaddr s;
  s.addr = ep.address();
  // An IPv6 socket that also takes IPv4 reports such peers as ::ffff:10.1.2.3. Unwrapped, they
  // compare equal to the plain 10.1.2.3.
  if (s.addr.is_v6() && s.addr.to_v6().is_v4_mapped()) {
    s.addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, s.addr.to_v6());
  }
  s.port = ep.port();
  return s;
}

Socksaddr Socksaddr::fromEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  return fromEndpoint(boost::asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

Socksaddr Socksaddr::fromHostPort(const std::string& host, uint16_t port) {
  Socksaddr s;
  s.port = port;
  std::string h = host;
  // Brackets are removed only for the parse, as make_address does not accept them.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(h, ec);
  if (!ec) {
    s.addr = a;
  } else {
    s.domain = host;
  }
  return s;
}

bool operator==(const Socksaddr& a, const Socksaddr& b) {
  return a.domain == b.domain && a.addr == b.addr && a.port == b.port;
}

}  // namespace engine::adapter
