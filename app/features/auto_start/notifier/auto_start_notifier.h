// The launch-at-login service: its state tells whether the app starts when the user logs in.
// `build` sets the facility up with the app's name and the running program and reads the state;
// `enable` and `disable` switch it, and the state follows only when the facility succeeded.
// Lives for the process; main loop thread only; the facility must outlive it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/auto_start/data/launch_at_login.h"
#include "toolkit/async/future.h"

namespace app::features::auto_start {

class AutoStartNotifier final : public core::logger::InfraLogger {
 public:
  AutoStartNotifier(LaunchAtLogin& facility, std::string appName, std::filesystem::path program);

  tk::Future<bool> build();
  tk::Future<void> enable();
  tk::Future<void> disable();

  // The state; none before a successful build.
  std::optional<bool> state() const { return state_; }

 private:
  LaunchAtLogin& facility_;
  std::string appName_;
  std::filesystem::path program_;
  std::optional<bool> state_;
};

// The command a login is to start for the running program (/proc/self/exe): see `launchCommand`.
std::filesystem::path runningProgram();
// The command that starts `program`: the installed command <prefix>/bin/vexlane when `program` is
// <prefix>/lib/vexlane/desktop_runner and that command leads to it, else `program` itself (a
// build tree, or an install without the command).
std::filesystem::path launchCommand(const std::filesystem::path& program);

}  // namespace app::features::auto_start
