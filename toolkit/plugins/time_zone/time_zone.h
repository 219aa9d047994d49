// The local time zone as an IANA name ("Europe/Paris"), which the app maps to a country.
// Published by the time-zone plug-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tk::uiengine {
class PluginRegistrar;
}

namespace tk::plugins {

inline constexpr char kTimeZonePluginName[] = "time_zone";

class TimeZoneSource {
 public:
  virtual ~TimeZoneSource() = default;
  // The IANA name of the local zone; "UTC" when the system names none.
  virtual std::string localTimeZone() = 0;
};

// Where the system says which zone is local, in the order they are consulted.
struct TimeZoneHints {
  std::optional<std::string> tzVariable;     // the TZ environment variable
  std::optional<std::string> localtimeLink;  // the target of the /etc/localtime symbolic link
  std::optional<std::string> timezoneFile;   // the contents of /etc/timezone
};

// The IANA name the hints give: TZ (with a leading ":" dropped, a zoneinfo file path reduced to
// its name), then the part of the /etc/localtime target after "zoneinfo/", then the first line
// of /etc/timezone; "UTC" when none of them names a zone.
std::string resolveTimeZoneName(const TimeZoneHints& hints);

// Reads the hints of the running system.
TimeZoneHints readSystemTimeZoneHints();

// Publishes the system's TimeZoneSource.
void registerTimeZonePlugin(uiengine::PluginRegistrar& registrar);

}  // namespace tk::plugins
