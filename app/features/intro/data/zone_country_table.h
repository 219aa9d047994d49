// From an IANA time-zone name to its ISO 3166 country code: the zone table of the system's
// time-zone database ("zone.tab": country code, coordinates, zone name, comments; "#" starts a
// comment line), and a few older zone names that table no longer lists.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app::features::intro {

inline constexpr char kSystemZoneTable[] = "/usr/share/zoneinfo/zone.tab";

class ZoneCountryTable {
 public:
  // Reads `file`; a missing or unreadable file gives a table that knows only the older names.
  static ZoneCountryTable load(const std::filesystem::path& file = kSystemZoneTable);
  // Reads the text of a zone table.
  static ZoneCountryTable parse(std::string_view text);

  // The country of `zone` (upper case), or none when neither table knows it.
  std::optional<std::string> countryOf(std::string_view zone) const;
  std::size_t size() const { return zones_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> zones_;
};

}  // namespace app::features::intro
