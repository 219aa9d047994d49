// Where the two log files live: "app.log" (the app's own file log) and "box.log" (the core's
// log) side by side in the log directory, the app's working directory. The provider has no
// directory of its own: the start-up composition overrides it with the loaded directories.
#pragma once

#include <filesystem>

#include "app/core/app_info/app_info.h"
#include "toolkit/state/provider.h"

namespace app::features::log {

class LogPathResolver {
 public:
  explicit LogPathResolver(std::filesystem::path directory) : directory_(std::move(directory)) {}
  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path appFile() const { return directory_ / "app.log"; }
  std::filesystem::path coreFile() const { return directory_ / "box.log"; }
  bool operator==(const LogPathResolver&) const = default;

 private:
  std::filesystem::path directory_;
};

inline const tk::state::Provider<LogPathResolver> logPathResolverProvider(
    [](tk::state::Ref&) { return LogPathResolver(core::app_info::applicationSupportDirectory()); },
    {.name = "logPathResolverProvider"});

}  // namespace app::features::log
