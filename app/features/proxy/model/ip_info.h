// The public address and country of the active server's exit, as the home page shows them:
// "ZZ" is the unknown country, "??" a geo-database record without any country code. Immutable
// values with value equality; `unknown()` is what is shown when no source knows.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::features::proxy {

struct IpInfo {
  std::string ip;
  std::string countryCode;
  std::optional<std::string> region{};
  std::optional<std::string> city{};
  std::optional<std::string> timezone{};
  std::optional<std::string> asn{};
  std::optional<std::string> org{};

  // Address "unknown", country "ZZ".
  static IpInfo unknown() { return IpInfo{"unknown", "ZZ"}; }
  // A geo-database record ("country", "registered_country", "continent", "subdivisions", "city",
  // "location", "traits") of `address`.
  static IpInfo fromMaxmind(const nlohmann::json& record, std::string address);

  bool operator==(const IpInfo&) const = default;
  // "IpInfo(ip: .., countryCode: .., region: null, ...)".
  std::string toString() const;
};

class IpInfoFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reader of the IP-information services: the first non-blank of several keys per field.
// Throws IpInfoFormatError("ip not found in response") when no address key is there.
IpInfo parseGenericIpInfo(const nlohmann::json& body);

// A two-letter code upper-cased, a known country name ("United Kingdom", "USA") to its code, the
// empty text to itself, anything else to "ZZ": a name is never cut to its first letters, which
// would name another country.
std::string normalizeCountryCode(std::string_view text);

}  // namespace app::features::proxy

template <>
struct std::hash<app::features::proxy::IpInfo> {
  std::size_t operator()(const app::features::proxy::IpInfo& i) const {
    return std::hash<std::string>()(i.ip) * 31 + std::hash<std::string>()(i.countryCode);
  }
};
