// Reading the address form of DNS servers: "local", "fakeip", "rcode://refused", "dhcp://auto",
// "dhcp://eth0", "1.1.1.1", "1.1.1.1:5353", "[2606:4700::1111]:53", "tcp://", "tls://",
// "quic://", "https://host/dns-query", "h3://host/path". Default ports: 53 for udp/tcp, 853 for
// tls/quic, 443 for https/h3; https/h3 default to the path "/dns-query".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace engine::option {

struct DnsAddress {
  std::string
      scheme;  // "udp", "tcp", "tls", "quic", "https", "h3", "dhcp", "rcode", "local", "fakeip"
  std::string host;  // server host (brackets removed), DHCP interface, or answer code
  std::uint16_t port = 0;
  std::string path;  // https and h3 only
};

// Answer codes of "rcode://": success, format_error, server_failure, name_error,
// not_implemented, refused. Fails with a sentence naming what is wrong.
std::expected<DnsAddress, std::string> parseDnsAddress(std::string_view address);

}  // namespace engine::option
