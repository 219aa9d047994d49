// The engine's address-family strategy as the core options and engine configurations write it:
// one byte, 0 (as is) to 4, read from and written as its text name.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/option/domain_strategy.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

enum class DomainStrategy : std::uint8_t {
  AsIs = 0,
  PreferIPv4 = 1,
  PreferIPv6 = 2,
  IPv4Only = 3,
  IPv6Only = 4,
};

// "" for as is, then "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only".
std::string_view DomainStrategyText(DomainStrategy strategy);

// Accepts "" and "as_is" for as is and the four names; anything else fails with
// "unknown domain strategy: <text>".
hcommon::Result<DomainStrategy> ParseDomainStrategy(std::string_view text);

// The same strategy in the engine's typed model.
engine::option::DomainStrategy EngineDomainStrategy(DomainStrategy strategy);

}  // namespace tarnwick::config
