#include "app/features/proxy/model/ip_info.h"
#include "base/ascii_case.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace app::features::proxy {

using nlohmann::json;

namespace {

// The text form of a JSON value as the services write it: a text itself, a number written out.
std::optional<std::string> textOf(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return std::nullopt;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> memberText(const json& object, const char* key) {
  const json* value = member(object, key);
  return value ? textOf(*value) : std::nullopt;
}

// The English name of a "names" object, else its simplified-Chinese one.
std::optional<std::string> nameOf(const json* holder) {
  if (!holder) return std::nullopt;
  const json* names = member(*holder, "names");
  if (!names || !names->is_object()) return std::nullopt;
  if (auto en = memberText(*names, "en")) return en;
  return memberText(*names, "zh-CN");
}

// The first key whose value's text is not blank, trimmed; else the empty text.
std::string pick(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json* value = member(body, key);
    if (!value) continue;
    std::string text(base::trim(textOf(*value).value_or(value->dump())));
    if (!text.empty()) return text;
  }
  return {};
}

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Country names the IP-information services write instead of a code, upper-cased.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kCountryNames = {{
    {"CHINA", "CN"},
    {"UNITED STATES", "US"},
    {"UNITED STATES OF AMERICA", "US"},
    {"USA", "US"},
    {"HONG KONG", "HK"},
    {"TAIWAN", "TW"},
    {"JAPAN", "JP"},
    {"KOREA", "KR"},
    {"SOUTH KOREA", "KR"},
    {"REPUBLIC OF KOREA", "KR"},
    {"SINGAPORE", "SG"},
    {"GERMANY", "DE"},
    {"UNITED KINGDOM", "GB"},
    {"UK", "GB"},
    {"GREAT BRITAIN", "GB"},
    {"FRANCE", "FR"},
    {"NETHERLANDS", "NL"},
    {"THE NETHERLANDS", "NL"},
    {"CANADA", "CA"},
    {"AUSTRALIA", "AU"},
    {"RUSSIA", "RU"},
    {"RUSSIAN FEDERATION", "RU"},
    {"INDIA", "IN"},
    {"BRAZIL", "BR"},
    {"ITALY", "IT"},
    {"SPAIN", "ES"},
    {"SWEDEN", "SE"},
    {"SWITZERLAND", "CH"},
    {"FINLAND", "FI"},
    {"NORWAY", "NO"},
    {"POLAND", "PL"},
    {"TURKEY", "TR"},
    {"IRAN", "IR"},
    {"VIETNAM", "VN"},
    {"VIET NAM", "VN"},
    {"THAILAND", "TH"},
    {"MALAYSIA", "MY"},
    {"INDONESIA", "ID"},
    {"PHILIPPINES", "PH"},
    {"MACAO", "MO"},
}};

}  // namespace

IpInfo IpInfo::fromMaxmind(const json& record, std::string address) {
  IpInfo info;
  info.ip = std::move(address);
  std::optional<std::string> code;
  for (auto [object, key] :
       {std::pair{"country", "iso_code"}, std::pair{"registered_country", "iso_code"},
        std::pair{"continent", "code"}}) {
    if (const json* holder = member(record, object)) {
      if ((code = memberText(*holder, key))) break;
    }
  }
  info.countryCode = code.value_or("??");
  if (const json* subdivisions = member(record, "subdivisions");
      subdivisions && subdivisions->is_array() && !subdivisions->empty()) {
    info.region = nameOf(&(*subdivisions)[0]);
  }
  info.city = nameOf(member(record, "city"));
  if (const json* location = member(record, "location")) {
    info.timezone = memberText(*location, "time_zone");
  }
  if (const json* traits = member(record, "traits")) {
    info.asn = memberText(*traits, "autonomous_system_number");
    if (!info.asn) info.asn = memberText(*traits, "asn");
    info.org = memberText(*traits, "autonomous_system_organization");
  }
  return info;
}

std::string IpInfo::toString() const {
  auto field = [](const std::optional<std::string>& v) { return v.value_or("null"); };
  return "IpInfo(ip: " + ip + ", countryCode: " + countryCode + ", region: " + field(region) +
         ", city: " + field(city) + ", timezone: " + field(timezone) + ", asn: " + field(asn) +
         ", org: " + field(org) + ")";
}

IpInfo parseGenericIpInfo(const json& body) {
  IpInfo info;
  info.ip = pick(body, {"ip", "ipAddress", "query", "ip_address", "client_ip"});
  if (info.ip.empty()) throw IpInfoFormatError("ip not found in response");
  const std::string country =
      normalizeCountryCode(pick(body, {"country_code", "countryCode", "countryCodeIso2",
                                       "country_iso", "country", "country_name"}));
  info.countryCode = country.empty() ? "ZZ" : country;
  info.timezone = nonEmpty(pick(body, {"timezone", "timeZone", "tz"}));
  info.city = nonEmpty(pick(body, {"city", "cityName", "region_city"}));
  info.region = nonEmpty(pick(body, {"region", "regionName", "state", "province"}));
  info.asn = nonEmpty(pick(body, {"asn", "as_number", "asnNumber"}));
  info.org = nonEmpty(
      pick(body, {"asn_organization", "org", "organization", "isp", "as_name", "network"}));
  return info;
}

std::string normalizeCountryCode(std::string_view text) {
  const std::string code = base::asciiUpper(std::string(base::trim(text)));
  if (code.empty()) return code;
  for (auto [name, iso] : kCountryNames) {
    if (code == name) return std::string(iso);
  }
  const bool letters =
      std::all_of(code.begin(), code.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; });
  if (code.size() == 2 && letters) return code;
  return "ZZ";
}

}  // namespace app::features::proxy
