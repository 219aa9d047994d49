/*
 * Reads tab-separated zone lines into a map from zone name to country and answers lookups from it.
 * Loading reads the whole file into memory and hands the text to the parser, so both ways of
 * building a table share the same rules for skipping lines. A lookup tries the map first and the
 * built-in list second, so an entry from the text wins over a built-in one.
 */
#include "app/features/intro/data/zone_country_table.h"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

namespace app::features::intro {
namespace {

// Older zone names still set on some machines that the zone table no longer lists; none of
// them lies in China or Russia.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kOlderZones = {{
    {"US/Alaska", "US"},           {"US/Aleutian", "US"},         {"US/Arizona", "US"},
    {"US/Central", "US"},          {"US/East-Indiana", "US"},     {"US/Eastern", "US"},
    {"US/Hawaii", "US"},           {"US/Indiana-Starke", "US"},   {"US/Michigan", "US"},
    {"US/Mountain", "US"},         {"US/Pacific", "US"},          {"US/Samoa", "AS"},
    {"Canada/Atlantic", "CA"},     {"Canada/Central", "CA"},      {"Canada/Eastern", "CA"},
    {"Canada/Mountain", "CA"},     {"Canada/Newfoundland", "CA"}, {"Canada/Pacific", "CA"},
    {"Canada/Saskatchewan", "CA"}, {"Canada/Yukon", "CA"},        {"Brazil/Acre", "BR"},
    {"Brazil/DeNoronha", "BR"},    {"Brazil/East", "BR"},         {"Brazil/West", "BR"},
    {"Mexico/BajaNorte", "MX"},    {"Mexico/BajaSur", "MX"},      {"Mexico/General", "MX"},
    {"Chile/Continental", "CL"},
}};

}  // namespace

ZoneCountryTable ZoneCountryTable::parse(std::string_view text) {
  ZoneCountryTable table;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string country, coordinates, zone;
    // "bad" fills the country field, then the second getline fails and the line is skipped. Text
    // after a third tab is ignored.
    if (!std::getline(fields, country, '\t') || !std::getline(fields, coordinates, '\t') ||
        !std::getline(fields, zone, '\t')) {
      continue;
    }
    // With CRLF line ends and no comments column, the carriage return lands in the zone name and
    // would make lookups miss.
    if (!zone.empty() && zone.back() == '\r') zone.pop_back();
    // emplace keeps the first country when a zone name is repeated.
    if (country.size() == 2 && !zone.empty()) table.zones_.emplace(zone, country);
  }
  return table;
}

ZoneCountryTable ZoneCountryTable::load(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return parse(text.str());
}

std::optional<std::string> ZoneCountryTable::countryOf(std::string_view zone) const {
  // Names match exactly, case included.
  if (auto it = zones_.find(zone); it != zones_.end()) return it->second;
  for (const auto& [name, country] : kOlderZones) {
    if (name == zone) return std::string(country);
  }
  return std::nullopt;
}

}  // namespace app::features::intro
