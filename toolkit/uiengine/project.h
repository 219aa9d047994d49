// The user-interface engine's project: where the app's assets are, which library holds the app and
// the arguments its entry point receives. Shared between the runner (which fills it in) and the
// view (which keeps its own reference for as long as it lives). Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk::uiengine {

class Project {
 public:
  // The default places beside the running program: assets under "data/" and the app in
  // "lib/app_ui.so".
  static std::shared_ptr<Project> createDefault();

  Project(std::filesystem::path assetsDirectory, std::filesystem::path appLibraryPath);

  const std::filesystem::path& assetsDirectory() const { return assetsDirectory_; }
  const std::filesystem::path& appLibraryPath() const { return appLibraryPath_; }

  const std::vector<std::string>& entryArguments() const { return entryArguments_; }
  void setEntryArguments(std::vector<std::string> arguments) {
    entryArguments_ = std::move(arguments);
  }
  // Copies a NULL-terminated vector of strings; nullptr means no arguments.
  void setEntryArguments(const char* const* arguments);

  // The file of an asset key such as "assets/images/tray_icon.png". Keys are relative paths that
  // stay inside the assets directory; an absolute key or one that climbs out ("..") gives nothing.
  std::optional<std::filesystem::path> assetPath(std::string_view key) const;

 private:
  std::filesystem::path assetsDirectory_;
  std::filesystem::path appLibraryPath_;
  std::vector<std::string> entryArguments_;
};

// The directory of the running program (from /proc/self/exe), or the current directory when it
// cannot be read.
std::filesystem::path programDirectory();

}  // namespace tk::uiengine
