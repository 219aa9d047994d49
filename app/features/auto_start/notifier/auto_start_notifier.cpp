#include "app/features/auto_start/notifier/auto_start_notifier.h"

#include <stdexcept>

namespace app::features::auto_start {
namespace {

// Where an install keeps the program, and the command it links to it (cmake/vex_install.cmake).
constexpr std::string_view kInstalledDir = "lib/vexlane";
constexpr std::string_view kCommand = "bin/vexlane";

template <class T>
tk::Future<T> failed(const std::string& message) {
  return tk::makeErrorFuture<T>(std::make_exception_ptr(std::runtime_error(message)));
}

}  // namespace

AutoStartNotifier::AutoStartNotifier(LaunchAtLogin& facility, std::string appName,
                                     std::filesystem::path program)
    : facility_(facility), appName_(std::move(appName)), program_(std::move(program)) {}

tk::Future<bool> AutoStartNotifier::build() {
  if (auto ready = facility_.setup(appName_, program_); !ready) return failed<bool>(ready.error());
  auto enabled = facility_.isEnabled();
  if (!enabled) return failed<bool>(enabled.error());
  loggy().info(std::string("auto start is [") + (*enabled ? "Enabled" : "Disabled") + "]");
  state_ = *enabled;
  return tk::makeValueFuture(*enabled);
}

tk::Future<void> AutoStartNotifier::enable() {
  loggy().debug("enabling auto start");
  if (auto done = facility_.enable(); !done) return failed<void>(done.error());
  state_ = true;
  return tk::makeReadyFuture();
}

tk::Future<void> AutoStartNotifier::disable() {
  loggy().debug("disabling auto start");
  if (auto done = facility_.disable(); !done) return failed<void>(done.error());
  state_ = false;
  return tk::makeReadyFuture();
}

std::filesystem::path runningProgram() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : launchCommand(path);
}

std::filesystem::path launchCommand(const std::filesystem::path& program) {
  const std::filesystem::path dir = program.parent_path();
  const std::filesystem::path installed(kInstalledDir);
  if (dir.filename() != installed.filename() ||
      dir.parent_path().filename() != installed.parent_path().filename()) {
    return program;
  }
  const std::filesystem::path command = dir.parent_path().parent_path() / kCommand;
  std::error_code ec;
  return std::filesystem::equivalent(command, program, ec) && !ec ? command : program;
}

}  // namespace app::features::auto_start
