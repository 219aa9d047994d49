#include "app/core/app_info/app_info.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "app/core/app_info/build_settings.h"
#include "app/core/app_info/data_directory_care.h"
#include "app/core/endpoints/endpoints.h"
#include "base/text.h"

namespace app::core::app_info {
namespace {

constexpr char kApplicationId[] = "app.vexlane.com";
constexpr char kDefaultCoreType[] = "singbox";

std::expected<void, std::string> makeDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create directory " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

std::string_view environmentName(Environment environment) {
  return environment == Environment::prod ? "prod" : "dev";
}

std::string_view releaseKey(Release release) {
  return release == Release::general ? "general" : "google-play";
}
std::string_view releaseName(Release release) {
  return release == Release::general ? "general" : "googlePlay";
}
Release readRelease(std::string_view setting) {
  for (auto r : {Release::general, Release::googlePlay}) {
    if (releaseKey(r) == setting) return r;
  }
  return Release::general;
}

std::filesystem::path applicationSupportDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return base / kApplicationId;
}

std::expected<AppDirectoriesEntity, std::string> AppDirectories::build() {
  const auto dir = applicationSupportDirectory();
  if (auto made = makeDirectory(dir); !made) return std::unexpected(made.error());
  if (auto made = makeDirectory(dir / "tmp"); !made) return std::unexpected(made.error());
  // Files an older build or a killed write left behind are brought in line before anything runs.
  restrictToOwner(dir);
  removeStaleTemporaryFiles(dir);
  return AppDirectoriesEntity{dir, dir / "tmp", dir};
}

std::string AppInfoEntity::userAgent() const {
  return "Vexlane/" + version + " (" + operatingSystem + ") like ClashMeta v2ray sing-box";
}

std::string AppInfoEntity::presentVersion() const {
  if (environment == Environment::prod) return version;
  return version + " " + std::string(environmentName(environment));
}

std::string AppInfoEntity::format() const {
  return name + " v" + version + " (" + buildNumber + ") [" +
         std::string(environmentName(environment)) + "]\n" + std::string(releaseName(release)) +
         " release\n" + operatingSystem + " [" + operatingSystemVersion + "]";
}

AppInfoEntity AppInfo::build(Environment environment) {
  AppInfoEntity info;
  info.name = build::kAppName;
  info.version = build::kVersion;
  info.buildNumber = build::kBuildNumber;
  info.release = readRelease(build::kRelease);
  info.environment = environment;
  utsname u{};
  if (::uname(&u) == 0) info.operatingSystemVersion = std::string(u.sysname) + " " + u.release;
  return info;
}

std::string apiUrl() {
  std::string url = endpoints::current().get("api_url");
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

std::string clientCoreType() { return clientCoreTypeOf(build::kClientCoreType); }

std::string clientCoreTypeOf(std::string_view setting) {
  std::string type(base::trim(setting, " \t\r\n"));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type.empty() ? kDefaultCoreType : type;
}

std::string crashReportKey() { return std::string(base::trim(build::kCrashReportKey, " \t\r\n")); }

}  // namespace app::core::app_info
