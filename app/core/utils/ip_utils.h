// Small address utilities that never touch the network: parsing an IP address text into its
// bytes (IPv4 dotted quad or IPv6 text, as the C library reads them), the canonical text of an
// address, and `obscureIp`, which masks an address for display.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::core::utils {

struct IpAddress {
  int version = 4;                       // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::size_t size() const { return version == 4 ? 4 : 16; }
  // "10.1.2.4", "2001:db8::1".
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// The address written in `text` (no surrounding blanks, no brackets, no zone), or nothing.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// An IPv4 text keeps its first and last number ("10.*.*.4"); an IPv6 text keeps its first group
// and shows the others as stars of their length; anything else is "*.*.*.*".
std::string obscureIp(std::string_view ip);

}  // namespace app::core::utils
