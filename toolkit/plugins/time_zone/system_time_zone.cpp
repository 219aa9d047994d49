#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/text.h"
#include "toolkit/plugins/time_zone/time_zone.h"
#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

// The zone name inside a path below a zoneinfo directory ("/usr/share/zoneinfo/Asia/Tokyo").
std::optional<std::string> nameAfterZoneinfo(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  size_t at = path.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string name(path.substr(at + kMarker.size()));
  // The posix/ and right/ trees hold the same zones under a prefix.
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// A plausible IANA name: letters, digits and "/_-+", no leading "/" and no "..".
bool looksLikeZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

class SystemTimeZone : public TimeZoneSource {
 public:
  std::string localTimeZone() override { return resolveTimeZoneName(readSystemTimeZoneHints()); }
};

}  // namespace

std::string resolveTimeZoneName(const TimeZoneHints& hints) {
  if (hints.tzVariable) {
    std::string tz(base::trim(*hints.tzVariable, " \t\r\n"));
    if (!tz.empty() && tz.front() == ':') tz.erase(0, 1);
    if (!tz.empty() && tz.front() == '/') {
      if (auto name = nameAfterZoneinfo(tz); name && looksLikeZoneName(*name)) return *name;
    } else if (looksLikeZoneName(tz) && (tz.find('/') != std::string::npos ||
                                         tz.find_first_of("0123456789") == std::string::npos)) {
      return tz;
    }
    // Anything else (a POSIX rule such as "CET-1CEST") names no IANA zone; ask the files.
  }
  if (hints.localtimeLink) {
    if (auto name = nameAfterZoneinfo(*hints.localtimeLink); name && looksLikeZoneName(*name)) {
      return *name;
    }
  }
  if (hints.timezoneFile) {
    std::string_view text = *hints.timezoneFile;
    std::string first(base::trim(text.substr(0, text.find('\n')), " \t\r\n"));
    if (looksLikeZoneName(first)) return first;
  }
  return "UTC";
}

TimeZoneHints readSystemTimeZoneHints() {
  TimeZoneHints hints;
  if (const char* tz = std::getenv("TZ")) hints.tzVariable = tz;
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) hints.localtimeLink = link.string();
  std::ifstream in("/etc/timezone");
  if (in) {
    std::string line;
    std::getline(in, line);
    hints.timezoneFile = line;
  }
  return hints;
}

void registerTimeZonePlugin(uiengine::PluginRegistrar& registrar) {
  registrar.publish<TimeZoneSource>(std::make_shared<SystemTimeZone>());
}

}  // namespace tk::plugins
