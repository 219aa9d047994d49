#include "app/features/auto_start/data/launch_at_login.h"

#include <cstdlib>
#include <system_error>

#include "base/atomic_file.h"

namespace app::features::auto_start {
namespace {

namespace fs = std::filesystem;

// The icon the installed program's theme icons go by: the application id.
constexpr std::string_view kIconName = "app.vexlane.com";

// The characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// The characters escaped with a backslash inside the quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// An app name becomes a file name: it must be one plain path component.
bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> quoteExecArgument(std::string_view argument) {
  for (unsigned char c : argument) {
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      return std::unexpected("the program path holds a control character");
    }
  }
  std::string out;
  const bool quote =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : argument) {
    if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

std::string escapeDesktopEntryValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> autostartEntryText(std::string_view appName,
                                                           const fs::path& program) {
  auto exec = quoteExecArgument(program.native());
  if (!exec) return std::unexpected(exec.error());
  const std::string name = escapeDesktopEntryValue(appName);
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + name + "\n";
  text += "Comment=" + name + " startup script\n";
  text += "Exec=" + escapeDesktopEntryValue(*exec) + "\n";
  // The desktop skips the entry once the program is gone (the package removed), so no broken
  // login item is left behind.
  text += "TryExec=" + escapeDesktopEntryValue(program.native()) + "\n";
  text += "StartupNotify=false\n";
  text += "Terminal=false\n";
  text += "Icon=" + std::string(kIconName) + "\n";
  return text;
}

XdgAutostartEntry::XdgAutostartEntry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  if (config != nullptr && *config != '\0' && fs::path(config).is_absolute()) {
    directory_ = fs::path(config) / "autostart";
    return;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    directoryError_ = "neither XDG_CONFIG_HOME nor HOME is set";
    return;
  }
  directory_ = fs::path(home) / ".config" / "autostart";
}

XdgAutostartEntry::XdgAutostartEntry(fs::path autostartDirectory)
    : directory_(std::move(autostartDirectory)) {}

LaunchAtLogin::Result XdgAutostartEntry::setup(std::string appName, fs::path program) {
  if (!directoryError_.empty()) return std::unexpected(directoryError_);
  if (!plainFileName(appName)) {
    return std::unexpected("the app name [" + appName + "] cannot name an autostart entry");
  }
  if (!program.is_absolute()) {
    return std::unexpected("the program path [" + program.string() + "] is not absolute");
  }
  appName_ = std::move(appName);
  program_ = std::move(program);
  return {};
}

fs::path XdgAutostartEntry::entryFile() const {
  if (appName_.empty()) return {};
  return directory_ / (appName_ + ".desktop");
}

std::expected<bool, std::string> XdgAutostartEntry::isEnabled() {
  if (appName_.empty()) return std::unexpected("launch at login is not set up");
  std::error_code ec;
  const bool exists = fs::exists(entryFile(), ec);
  if (ec) return std::unexpected("cannot read " + entryFile().string() + ": " + ec.message());
  return exists;
}

LaunchAtLogin::Result XdgAutostartEntry::enable() {
  if (appName_.empty()) return std::unexpected("launch at login is not set up");
  auto text = autostartEntryText(appName_, program_);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) return std::unexpected("cannot create " + directory_.string() + ": " + ec.message());
  try {
    base::throwOnFileError(base::writeFileAtomically(entryFile(), *text, {.mode = 0644}));
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  return {};
}

LaunchAtLogin::Result XdgAutostartEntry::disable() {
  if (appName_.empty()) return std::unexpected("launch at login is not set up");
  std::error_code ec;
  fs::remove(entryFile(), ec);
  if (ec) return std::unexpected("cannot delete " + entryFile().string() + ": " + ec.message());
  return {};
}

}  // namespace app::features::auto_start
