// The desktop program with the real app, as a user starts it: on a display of its own (Xvfb) and a
// private session bus, with private home, data and configuration directories. The window must
// appear at its start-up size, the tray menu must be exported with its items, and Ctrl+Q must
// end the program cleanly, as must the tray menu's Quit. Needs Xvfb, xdotool and gdbus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/process_runner.h"
#include "tests/programs.h"

namespace {

namespace fs = std::filesystem;

using vex::testing::kRunner;

// The script's steps print "key=value" lines; every wait in it is bounded.
constexpr const char* kScript = R"sh(
# A display of its own, so no other test's window can take the keyboard focus; -displayfd picks a
# free display number and tells it once the server is ready.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$DIR/display" 2>"$DIR/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null' EXIT
trap 'exit 124' TERM INT
i=0
while [ ! -s "$DIR/display" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
DISPLAY=":$(head -n 1 "$DIR/display")"
export DISPLAY
"$RUNNER" >"$DIR/runner.log" 2>&1 &
pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" --name '^Vexlane$' | head -n 1)
echo "window=$wid"
if [ -z "$wid" ]; then kill "$pid"; wait "$pid"; exit 3; fi
eval "$(xdotool getwindowgeometry --shell "$wid")"
echo "size=${WIDTH}x${HEIGHT}"
# The tray menu as the desktop's status-notifier host reads it; the tray comes up a little after
# the window, so ask until its menu is there (bounded).
i=0
while [ $i -lt 100 ]; do
  menu=$(gdbus call --session --dest app.vexlane.com \
    --object-path /org/ayatana/NotificationItem/desktop_runner/Menu \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 \
    "['label', 'type', 'toggle-type', 'enabled']" 2>&1)
  case "$menu" in *"'Quit'"*) break ;; esac
  sleep 0.1
  i=$((i+1))
done
echo "menu=$(printf '%s' "$menu" | tr '\n' ' ')"
if [ "$QUIT" = tray ]; then
  # A click on the menu's Quit, as the status-notifier host sends it.
  quit=$(printf '%s' "$menu" | grep -o "([0-9]*, {'label': <'Quit'>" | grep -o '[0-9][0-9]*')
  gdbus call --session --dest app.vexlane.com \
    --object-path /org/ayatana/NotificationItem/desktop_runner/Menu \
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

  // Starts the program, checks its window and tray menu, then quits it by `quitBy` ("keys":
  // Ctrl+Q, "tray": the menu's Quit) and checks that it ended cleanly.
  void check(const std::string& quitBy);

  fs::path dir_;
};

TEST_F(DesktopWindow, OpensAtItsSizeExportsTheTrayMenuAndQuitsOnCtrlQ) { check("keys"); }

TEST_F(DesktopWindow, QuitsFromTheTrayMenu) { check("tray"); }

void DesktopWindow::check(const std::string& quitBy) {
  auto run = vex::testing::runProcess(
      "/usr/bin/env",
      {"-u", "DBUS_SESSION_BUS_ADDRESS", "HOME=" + (dir_ / "home").string(),
       "XDG_DATA_HOME=" + (dir_ / "data").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
       "XDG_CACHE_HOME=" + (dir_ / "cache").string(), "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
       "QUIT=" + quitBy, "RUNNER=" + kRunner, "DIR=" + dir_.string(), "dbus-run-session", "--",
       "timeout", "60", "sh", "-c", kScript});
  const std::string out = "\n" + run.out;
  const std::string context = "stdout:" + out + "\nstderr: " + run.err;
  EXPECT_EQ(run.exitStatus, 0) << context;
  EXPECT_NE(value(out, "window"), "") << context;
  EXPECT_EQ(value(out, "size"), "868x608") << context;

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
