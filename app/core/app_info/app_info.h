// The records every subsystem reads about the running app: where its files live
// (`AppDirectoriesEntity`), what it is (`AppInfoEntity`, with the user agent of its HTTP
// requests), and the build environment (`Environment`, `Release`, the build-time client settings).
// Each is computed once at start-up and never changes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app::core::app_info {

enum class Environment { prod, dev };
std::string_view environmentName(Environment environment);

enum class Release { general, googlePlay };
std::string_view releaseKey(Release release);   // "general", "google-play"
std::string_view releaseName(Release release);  // "general", "googlePlay"
// The first channel whose key equals `setting`; `general` when none does.
Release readRelease(std::string_view setting);

struct AppDirectoriesEntity {
  std::filesystem::path baseDir;
  std::filesystem::path tempDir;
  std::filesystem::path workingDir;
  bool operator==(const AppDirectoriesEntity&) const = default;
};

// The desktop's application-support directory of the app: "app.vexlane.com" under the XDG data
// home ($XDG_DATA_HOME, else ~/.local/share).
std::filesystem::path applicationSupportDirectory();

class AppDirectories {
 public:
  // Creates the application-support directory (recursively, mode 0700) and its "tmp"
  // sub-directory when missing, makes the whole tree owner-only and removes the temporary files
  // of interrupted writes (see data_directory_care.h); fails with the reason when either
  // directory cannot be made.
  static std::expected<AppDirectoriesEntity, std::string> build();
  static std::filesystem::path getDatabaseDirectory() { return applicationSupportDirectory(); }
};

struct AppInfoEntity {
  std::string name;
  std::string version;
  std::string buildNumber;
  Release release = Release::general;
  std::string operatingSystem = "linux";
  std::string operatingSystemVersion;
  Environment environment = Environment::prod;
  bool operator==(const AppInfoEntity&) const = default;

  // "Vexlane/<version> (<os>) like ClashMeta v2ray sing-box": subscription servers read the
  // trailing tokens to choose the profile format they return.
  std::string userAgent() const;
  // The version alone in prod, otherwise the version, a blank and the environment's name.
  std::string presentVersion() const;
  // The three-line summary logged at start-up.
  std::string format() const;
};

class AppInfo {
 public:
  // From the build settings and the running kernel's version text.
  static AppInfoEntity build(Environment environment);
};

// Build-time client settings.
// The client-API base address, always ending in "/".
std::string apiUrl();
inline constexpr char kPlatform[] = "linux";
// The build's core type, trimmed and lower-cased, or "singbox" when the build names none.
std::string clientCoreType();
// The same rule over a given setting text.
std::string clientCoreTypeOf(std::string_view setting);
// The crash-report key, trimmed; empty means nothing is ever reported.
std::string crashReportKey();

}  // namespace app::core::app_info
