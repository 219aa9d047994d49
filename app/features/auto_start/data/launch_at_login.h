// The launch-at-login facility: whether the desktop starts the app when the user logs in, and
// switching it. `XdgAutostartEntry` keeps an XDG autostart entry, "<app name>.desktop" in the
// "autostart" directory of the user's configuration home ($XDG_CONFIG_HOME, else $HOME/.config);
// the entry exists exactly while launch at login is enabled. Main loop thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app::features::auto_start {

class LaunchAtLogin {
 public:
  using Result = std::expected<void, std::string>;
  virtual ~LaunchAtLogin() = default;
  // Names the app and the program the desktop is to start.
  virtual Result setup(std::string appName, std::filesystem::path program) = 0;
  virtual std::expected<bool, std::string> isEnabled() = 0;
  virtual Result enable() = 0;
  virtual Result disable() = 0;
};

// One argument of an Exec line, quoted when it holds a character the desktop-entry format
// reserves (inside the quotes ", `, $ and \ are escaped), with % doubled so it is never read as a
// field code. The result still needs `escapeDesktopEntryValue` to become the value in the file.
std::expected<std::string, std::string> quoteExecArgument(std::string_view argument);
// A string value of a desktop entry: backslash, newline, tab and carriage return escaped.
std::string escapeDesktopEntryValue(std::string_view value);
// The whole entry text for `appName` starting `program` (Exec, and TryExec so that a removed
// program's entry is skipped), with the app's theme icon; fails for a program path the format
// cannot carry (control characters other than tab and newline).
std::expected<std::string, std::string> autostartEntryText(std::string_view appName,
                                                           const std::filesystem::path& program);

class XdgAutostartEntry final : public LaunchAtLogin {
 public:
  // Reads XDG_CONFIG_HOME and HOME from the environment.
  XdgAutostartEntry();
  // The autostart directory given directly (tests).
  explicit XdgAutostartEntry(std::filesystem::path autostartDirectory);

  Result setup(std::string appName, std::filesystem::path program) override;
  std::expected<bool, std::string> isEnabled() override;
  // Creates the directory when missing and writes the entry atomically.
  Result enable() override;
  // Deletes the entry; no entry is no error.
  Result disable() override;

  // The entry's file; empty before `setup`.
  std::filesystem::path entryFile() const;

 private:
  std::filesystem::path directory_;
  std::string directoryError_;
  std::string appName_;
  std::filesystem::path program_;
};

}  // namespace app::features::auto_start
