// How a domain name is turned into addresses: the texts "" or "as_is", "prefer_ipv4",
// "prefer_ipv6", "ipv4_only", "ipv6_only". As-is is written as the empty text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace engine::option {

enum class DomainStrategy : std::uint8_t { AsIs = 0, PreferIPv4, PreferIPv6, IPv4Only, IPv6Only };

// Fails with "unknown domain strategy: " followed by the text.
std::expected<DomainStrategy, std::string> parseDomainStrategy(std::string_view text);
std::string_view domainStrategyName(DomainStrategy s);  // "" for AsIs

}  // namespace engine::option
