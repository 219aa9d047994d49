#include "tarnwick-core/config/domain_strategy.h"

#include <string>

namespace tarnwick::config {

std::string_view DomainStrategyText(DomainStrategy strategy) {
  switch (strategy) {
    case DomainStrategy::AsIs:
      return "";
    case DomainStrategy::PreferIPv4:
      return "prefer_ipv4";
    case DomainStrategy::PreferIPv6:
      return "prefer_ipv6";
    case DomainStrategy::IPv4Only:
      return "ipv4_only";
    case DomainStrategy::IPv6Only:
      return "ipv6_only";
  }
  return "";
}

hcommon::Result<DomainStrategy> ParseDomainStrategy(std::string_view text) {
  if (text.empty() || text == "as_is") return DomainStrategy::AsIs;
  if (text == "prefer_ipv4") return DomainStrategy::PreferIPv4;
  if (text == "prefer_ipv6") return DomainStrategy::PreferIPv6;
  if (text == "ipv4_only") return DomainStrategy::IPv4Only;
  if (text == "ipv6_only") return DomainStrategy::IPv6Only;
  return hcommon::fail("unknown domain strategy: " + std::string(text));
}

engine::option::DomainStrategy EngineDomainStrategy(DomainStrategy strategy) {
  switch (strategy) {
    case DomainStrategy::AsIs:
      return engine::option::DomainStrategy::AsIs;
    case DomainStrategy::PreferIPv4:
      return engine::option::DomainStrategy::PreferIPv4;
    case DomainStrategy::PreferIPv6:
      return engine::option::DomainStrategy::PreferIPv6;
    case DomainStrategy::IPv4Only:
      return engine::option::DomainStrategy::IPv4Only;
    case DomainStrategy::IPv6Only:
      return engine::option::DomainStrategy::IPv6Only;
  }
  return engine::option::DomainStrategy::AsIs;
}

}  // namespace tarnwick::config
