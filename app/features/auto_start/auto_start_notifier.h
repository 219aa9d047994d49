// The launch-at-login service: its state tells whether the app starts when the user logs in.
// `build` sets the facility up with the app's name and the running program and reads the state;
// `enable` and `disable` switch it, and the state follows only when the facility succeeded.
// Lives for the process; main loop thread only; the facility must outlive it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/auto_start/launch_at_login.h"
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

// The running program's full path (/proc/self/exe).
std::filesystem::path runningProgram();

}  // namespace app::features::auto_start
