#include "app/features/auto_start/auto_start_notifier.h"

#include <stdexcept>

namespace app::features::auto_start {
namespace {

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
  return ec ? std::filesystem::path() : path;
}

}  // namespace app::features::auto_start
