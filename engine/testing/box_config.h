// Configuration documents for engine tests: JSON written in the test, decoded by the engine's one
// configuration reader (header-only).
#pragma once

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/option/codec.h"

namespace engine::testing {

// Throws std::runtime_error with the decoder's message (naming the field) on a bad document.
inline option::Options configFrom(const nlohmann::json& document) {
  auto decoded = option::decodeOptions(document.dump());
  if (!decoded) throw std::runtime_error(decoded.error().message);
  return std::move(*decoded);
}

namespace detail {
template <class Item>
Item orThrow(std::expected<Item, option::Error> decoded) {
  if (!decoded) throw std::runtime_error(decoded.error().message);
  return std::move(*decoded);
}
}  // namespace detail

// Single entries, as a kind's factory receives them.
inline option::Outbound outboundFrom(const nlohmann::json& object) {
  return detail::orThrow(option::decodeOutbound(nlohmann::ordered_json::parse(object.dump())));
}
inline option::Inbound inboundFrom(const nlohmann::json& object) {
  return detail::orThrow(option::decodeInbound(nlohmann::ordered_json::parse(object.dump())));
}
inline option::Endpoint endpointFrom(const nlohmann::json& object) {
  return detail::orThrow(option::decodeEndpoint(nlohmann::ordered_json::parse(object.dump())));
}

inline option::RouteRule routeRuleFrom(const nlohmann::json& object) {
  return detail::orThrow(option::decodeRouteRule(nlohmann::ordered_json::parse(object.dump())));
}
inline option::DnsRule dnsRuleFrom(const nlohmann::json& object) {
  return detail::orThrow(option::decodeDnsRule(nlohmann::ordered_json::parse(object.dump())));
}
inline option::HeadlessRule headlessRuleFrom(const nlohmann::json& object) {
  return detail::orThrow(option::decodeHeadlessRule(nlohmann::ordered_json::parse(object.dump())));
}
// Sections, from the JSON of that section alone.
inline option::DnsOptions dnsFrom(const nlohmann::json& section) {
  if (section.is_null()) return {};
  return configFrom(nlohmann::json{{"dns", section}}).dns.value_or(option::DnsOptions{});
}
inline std::vector<option::RuleSet> ruleSetsFrom(const nlohmann::json& list) {
  if (list.is_null()) return {};
  auto route = configFrom(nlohmann::json{{"route", {{"rule_set", list}}}}).route;
  return route ? route->ruleSet : std::vector<option::RuleSet>{};
}
inline option::ClashApiOptions clashApiFrom(const nlohmann::json& section) {
  auto experimental =
      configFrom(nlohmann::json{{"experimental", {{"clash_api", section}}}}).experimental;
  return experimental && experimental->clashApi ? *experimental->clashApi
                                                : option::ClashApiOptions{};
}

}  // namespace engine::testing
