#include "engine/option/domain_strategy.h"

namespace engine::option {
namespace {

constexpr std::string_view kNames[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

}  // namespace

std::expected<DomainStrategy, std::string> parseDomainStrategy(std::string_view text) {
  if (text == "as_is") return DomainStrategy::AsIs;
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == text) return static_cast<DomainStrategy>(i);
  return std::unexpected("unknown domain strategy: " + std::string(text));
}

std::string_view domainStrategyName(DomainStrategy s) {
  auto i = static_cast<std::size_t>(s);
  return i < std::size(kNames) ? kNames[i] : std::string_view{};
}

}  // namespace engine::option
