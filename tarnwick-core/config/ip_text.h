// Small helpers for address texts shared by the builders: IP address tests and canonical forms,
// address prefixes and host:port splitting in the usual network notation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

// The canonical text of an IPv4 or IPv6 address, or none when `text` is not one.
std::optional<std::string> CanonicalIP(std::string_view text);

// Whether `text`, with any "[" and "]" trimmed from both ends, is an IP address.
bool IsIPText(std::string_view text);

// "address/bits" with a valid address and a prefix length that fits its family.
hcommon::Status ParsePrefix(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port"; none when the text has no port or too many colons.
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace tarnwick::config
