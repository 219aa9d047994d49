// EDNS Client Subnet (RFC 7871): the option that tells an upstream which network a query is
// asked for, so it can answer with servers near it. The instance adds it to the queries it
// forwards when the "dns" section, a server or a DNS rule names a prefix.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/wire/dns_message.h"

namespace engine::dns {

struct ClientSubnet {
  boost::asio::ip::address address;  // host bits beyond `bits` are cleared
  uint8_t bits = 0;

  // "1.2.3.0/24", "2001:db8::/56", or a bare address (/32, /128); nullopt when malformed.
  static std::optional<ClientSubnet> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const ClientSubnet&) const = default;
};

// Puts `subnet` into the query's OPT record (adding one when there is none), in place of any
// subnet option the client sent.
void setClientSubnet(Message& query, const ClientSubnet& subnet);
// The subnet option of a message's OPT record; nullopt when it carries none (or a broken one).
std::optional<ClientSubnet> clientSubnetOf(const Message& message);

}  // namespace engine::dns
