#include "toolkit/uiengine/project.h"

#include <system_error>

namespace tk::uiengine {

std::filesystem::path programDirectory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::shared_ptr<Project> Project::createDefault() {
  const std::filesystem::path dir = programDirectory();
  return std::make_shared<Project>(dir / "data", dir / "lib" / "app_ui.so");
}

Project::Project(std::filesystem::path assetsDirectory, std::filesystem::path appLibraryPath)
    : assetsDirectory_(std::move(assetsDirectory)), appLibraryPath_(std::move(appLibraryPath)) {}

void Project::setEntryArguments(const char* const* arguments) {
  std::vector<std::string> copy;
  for (const char* const* it = arguments; it != nullptr && *it != nullptr; ++it) {
    copy.emplace_back(*it);
  }
  entryArguments_ = std::move(copy);
}

std::optional<std::filesystem::path> Project::assetPath(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  const std::filesystem::path relative(key);
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return assetsDirectory_ / relative.lexically_normal();
}

}  // namespace tk::uiengine
