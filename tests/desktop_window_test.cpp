// The desktop program with the real app, as a user starts it: on a display of its own (Xvfb) and a
// private session bus, with private home, data and configuration directories. The window must
// appear at its start-up size with its icon and its class, the tray item must be exported with its
// title and menu items, and Ctrl+Q must end the program cleanly, as must the tray menu's Quit and
// SIGTERM. The installed program (cmake --install into a temporary prefix) must do the same, with
// a desktop entry that desktop-file-validate accepts. Needs Xvfb, xdotool, xprop and gdbus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/test_paths.h"
#include "tests/own_display.h"
#include "tests/process_runner.h"
#include "tests/programs.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;

using vex::testing::kRunner;

// The window's size once the app has drawn its first frame.
const std::string kStartSize = "868x608";

// The script's steps print "key=value" lines; every wait in it is bounded.
const std::string kScript = std::string(vex::testing::kOwnDisplayScript) + R"sh(
"$RUNNER" >"$DIR/runner.log" 2>&1 &
pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" --name '^Vexlane$' | head -n 1)
echo "window=$wid"
if [ -z "$wid" ]; then kill "$pid"; wait "$pid"; exit 3; fi
# The window maps at the toolkit's default size and takes the app's start-up size with the app's
# first frame: wait for it (bounded), then report the size it settled at.
i=0
while [ $i -lt 100 ]; do
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  [ "${WIDTH}x${HEIGHT}" = "$EXPECTED_SIZE" ] && break
  sleep 0.1
  i=$((i+1))
done
echo "size=${WIDTH}x${HEIGHT}"
echo "class=$(xprop -id "$wid" WM_CLASS)"
echo "icon=$(xprop -id "$wid" _NET_WM_ICON | head -c 60 | tr '\n' ' ')"
# The tray menu as the desktop's status-notifier host reads it; the tray comes up a little after
# the window, so ask until its menu is there (bounded).
i=0
while [ $i -lt 100 ]; do
  item=$(gdbus introspect --session --dest app.vexlane.com \
    --object-path /org/ayatana/NotificationItem 2>/dev/null |
    sed -n 's/^ *node \([A-Za-z0-9_][A-Za-z0-9_]*\) {$/\1/p' | head -n 1)
  item="/org/ayatana/NotificationItem/$item"
  menu=$(gdbus call --session --dest app.vexlane.com \
    --object-path "$item/Menu" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 \
    "['label', 'type', 'toggle-type', 'enabled']" 2>&1)
  case "$menu" in *"'Quit'"*) break ;; esac
  sleep 0.1
  i=$((i+1))
done
echo "menu=$(printf '%s' "$menu" | tr '\n' ' ')"
echo "title=$(gdbus call --session --dest app.vexlane.com --object-path "$item" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title 2>&1)"
if [ "$QUIT" = term ]; then
  kill -TERM "$pid"
elif [ "$QUIT" = tray ]; then
  # A click on the menu's Quit, as the status-notifier host sends it.
  quit=$(printf '%s' "$menu" | grep -o "([0-9]*, {'label': <'Quit'>" | grep -o '[0-9][0-9]*')
  gdbus call --session --dest app.vexlane.com \
    --object-path "$item/Menu" \
    --method com.canonical.dbusmenu.Event -- "$quit" clicked '<0>' 0 >/dev/null
else
  xdotool windowfocus --sync "$wid"
  xdotool key --clearmodifiers ctrl+q
fi
# Bounded: the script as a whole runs under a time limit.
wait "$pid"
echo "exit=$?"
sed 's/^/runner: /' "$DIR/runner.log"
)sh";

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vexlane-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (auto sub : {"home", "data", "config", "cache"}) fs::create_directories(dir_ / sub);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string value(const std::string& out, const std::string& key) const {
    auto at = out.find("\n" + key + "=");
    if (at == std::string::npos) return "<no " + key + ">";
    at += key.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
  }

  // Starts `runner`, checks its window and tray item, then quits it by `quitBy` ("keys": Ctrl+Q,
  // "tray": the menu's Quit, "term": SIGTERM) and checks that it ended cleanly.
  void check(const std::string& quitBy, const std::string& runner = kRunner);

  fs::path dir_;
};

TEST_F(DesktopWindow, OpensAtItsSizeExportsTheTrayMenuAndQuitsOnCtrlQ) { check("keys"); }

TEST_F(DesktopWindow, QuitsFromTheTrayMenu) { check("tray"); }

TEST_F(DesktopWindow, QuitsOnSigterm) { check("term"); }

TEST_F(DesktopWindow, TheInstalledProgramHasItsEntryIconAndClass) {
  const fs::path prefix = dir_ / "prefix";
  auto install = vex::testing::runProcess(
      "/usr/bin/env",
      {"cmake", "--install", ::base::testing::binaryDir(), "--prefix", prefix.string()});
  ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
  const fs::path entry = prefix / "share/applications/app.vexlane.com.desktop";
  auto valid = vex::testing::runProcess("/usr/bin/env", {"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out + valid.err, "") << "no hints either";
  const std::string text = vex::testing::readFile(entry);
  const std::string command = (prefix / "bin/vexlane").string();
  for (const std::string& line :
       std::vector<std::string>{"Name=Vexlane", "Exec=" + command, "TryExec=" + command,
                                "Icon=app.vexlane.com", "StartupWMClass=app.vexlane.com"}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
  }
  for (const char* icon : {"16x16/apps/app.vexlane.com.png", "512x512/apps/app.vexlane.com.png",
                           "scalable/apps/app.vexlane.com.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor" / icon)) << icon;
  }
  for (const char* page : {"vexlane.1.gz", "vexlane-corecli.1.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/man/man1" / page)) << page;
  }
  for (const char* doc : {"copyright", "changelog.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/vexlane" / doc)) << doc;
  }
  // The commands are links to the programs, which keep their names.
  EXPECT_EQ(fs::read_symlink(prefix / "bin/vexlane"), "../lib/vexlane/desktop_runner");
  EXPECT_EQ(fs::read_symlink(prefix / "bin/vexlane-corecli"), "../lib/vexlane/corecli");
  auto version = vex::testing::runProcess((prefix / "bin/vexlane-corecli").string(), {"--version"},
                                          dir_.string());
  EXPECT_EQ(version.exitStatus, 0) << version.err;
  check("term", command);
}

TEST_F(DesktopWindow, BothProgramsAnswerHelpAndVersion) {
  struct Case {
    std::string program, option, outHas;
  };
  const Case cases[] = {
      {kRunner, "--help", "Usage: desktop_runner"},
      {kRunner, "-h", "--version"},
      {kRunner, "--version", "Vexlane "},
      {vex::testing::kCorecli, "--help", "run"},
      {vex::testing::kCorecli, "--version", "corecli "},
  };
  for (const auto& c : cases) {
    // No display and no session bus: the answer must not need the app.
    auto r = vex::testing::runProcess(
        "/usr/bin/env", {"-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS", c.program, c.option});
    EXPECT_EQ(r.exitStatus, 0) << c.program << " " << c.option << ": " << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << c.program << " " << c.option << r.out;
  }
}

void DesktopWindow::check(const std::string& quitBy, const std::string& runner) {
  auto run = vex::testing::runProcess(
      "/usr/bin/env",
      {"-u", "DBUS_SESSION_BUS_ADDRESS", "HOME=" + (dir_ / "home").string(),
       "XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
       "XDG_CACHE_HOME=" + (dir_ / "cache").string(), "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
       "QUIT=" + quitBy, "RUNNER=" + runner, "DIR=" + dir_.string(), "EXPECTED_SIZE=" + kStartSize,
       "dbus-run-session", "--", "timeout", "60", "sh", "-c", kScript});
  const std::string out = "\n" + run.out;
  const std::string context = "stdout:" + out + "\nstderr: " + run.err;
  EXPECT_EQ(run.exitStatus, 0) << context;
  EXPECT_NE(value(out, "window"), "") << context;
  EXPECT_EQ(value(out, "size"), kStartSize) << context;
  EXPECT_EQ(value(out, "class"), "WM_CLASS(STRING) = \"app.vexlane.com\", \"app.vexlane.com\"")
      << context;
  EXPECT_EQ(value(out, "icon").rfind("_NET_WM_ICON(CARDINAL) = ", 0), 0u) << context;
  EXPECT_EQ(value(out, "title"), "(<'Vexlane'>,)") << context;

  // Dashboard, separator, connect, separator, the service-mode heading, the four modes, a
  // separator and Quit.
  const std::string menu = value(out, "menu");
  std::size_t at = 0;
  for (const char* label :
       {"'Dashboard'", "'separator'", "'Connect'", "'separator'", "'Service Mode'", "'Smart mode'",
        "'Computer-wide mode'", "'Tun Tunnel'", "'Tun Service'", "'separator'", "'Quit'"}) {
    auto next = menu.find(label, at);
    EXPECT_NE(next, std::string::npos) << label << " in order in " << menu << "\n" << context;
    if (next == std::string::npos) break;
    at = next + 1;
  }
  EXPECT_EQ(value(out, "exit"), "0") << context;

  // The app ran from the private data home and left its log there.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "app.vexlane.com" / "app.log"));
}

}  // namespace
