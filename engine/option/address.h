// Checks of address texts found in configurations: IP addresses, prefixes ("10.0.0.0/8",
// "fd00::/8") and port ranges ("1000:2000", ":3000", "4000:"). Pure text checks, no lookups.
#pragma once

#include <string_view>

namespace engine::option {

bool isIpAddress(std::string_view text);  // IPv4 or IPv6, no brackets
bool isIpPrefix(std::string_view text);   // address "/" length within the family's bits
bool isIpAddressOrPrefix(std::string_view text);
bool isPortRange(std::string_view text);  // "a:b" with a <= b, either side may be empty
bool isPort(std::string_view text);       // a decimal number from 1 to 65535

}  // namespace engine::option
