// The desktop program pointed at the standalone fake of the service (VEXLANE_ENDPOINTS) on a
// display of its own: it starts signed out with the account wired in, sends the service nothing
// while nobody signs in, and quits through its quit path (Ctrl+Q) within a bounded time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/test_paths.h"
#include "tests/fake_service_process.h"
#include "tests/own_display.h"
#include "tests/process_runner.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;

TEST(DesktopAccount, StartsSignedOutAgainstTheFakeServiceAndQuitsInBoundedTime) {
  ASSERT_EQ(
      vex::testing::runProcess("/usr/bin/env", {"sh", "-c", "command -v xdotool Xvfb"}).exitStatus,
      0)
      << "xdotool or Xvfb is missing (scripts/install-deps installs them)";
  vex::testing::FakeServiceProcess fake(::base::testing::built(VEX_FAKE_SERVICE));
  ASSERT_FALSE(fake.value("api_url").empty());

  char pattern[] = "/tmp/vex-account-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  for (const char* sub : {"data/app.vexlane.com", "config", "home"}) {
    fs::create_directories(dir / sub);
  }
  std::ofstream(dir / "data/app.vexlane.com/shared_preferences.json")
      << R"({"vexlane.intro_completed": true, "vexlane.debug_mode": true})";
  std::ofstream(dir / "endpoints.json")
      << nlohmann::json{{"api_url", fake.value("api_url")}, {"web_host", fake.value("web_host")}};
  const fs::path appLog = dir / "data/app.vexlane.com/app.log";
  // The program gets its own environment; this process's stays as it was.
  const std::vector<std::string> environment = {
      "VEXLANE_ENDPOINTS=" + (dir / "endpoints.json").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "HOME=" + (dir / "home").string(),
      "NO_AT_BRIDGE=1",
      "RUNNER=" + ::base::testing::binaryDir() + "/desktop_runner",
      "APP_LOG=" + appLog.string(),
      "DIR=" + dir.string(),
  };

  // Each wait polls for what it waits for, bounded (400 rounds of 50 ms).
  const std::string script = std::string(vex::testing::kOwnDisplayScript) + R"sh(
    "$RUNNER" >/dev/null 2>"$DIR/runner.err" &
    pid=$!
    i=0
    w=
    while [ -z "$w" ] && [ $i -lt 400 ]; do
      w=$(xdotool search --onlyvisible --pid $pid 2>/dev/null | head -1)
      [ -z "$w" ] && sleep 0.05
      i=$((i+1))
    done
    [ -n "$w" ] || { echo "no window"; kill $pid; exit 1; }
    # The shell has laid itself out (its debug line), so the window's key bindings are in place.
    i=0
    while ! grep -q 'navigation layout \[' "$APP_LOG" 2>/dev/null && [ $i -lt 400 ]; do
      sleep 0.05; i=$((i+1))
    done
    grep -q 'navigation layout \[' "$APP_LOG" || { echo "no shell"; kill $pid; exit 1; }
    # The quit path is bounded: the app is gone well within 20 s. On a loaded machine the focus
    # can come after the first keystroke, which is then lost: the keystroke is sent again every
    # 2 s while the window stays (a second quit of a quitting app changes nothing).
    i=0
    while kill -0 $pid 2>/dev/null && [ $i -lt 400 ]; do
      if [ $((i % 40)) -eq 0 ]; then
        xdotool windowfocus --sync "$w" 2>/dev/null
        xdotool key --clearmodifiers ctrl+q 2>/dev/null
      fi
      sleep 0.05; i=$((i+1))
    done
    if kill -0 $pid 2>/dev/null; then echo "still running"; kill $pid; exit 1; fi
    echo quit
  )sh";
  std::vector<std::string> args = {"-u", "DBUS_SESSION_BUS_ADDRESS"};
  args.insert(args.end(), environment.begin(), environment.end());
  args.insert(args.end(), {"dbus-run-session", "--", "timeout", "60", "sh", "-c", script});
  auto run = vex::testing::runProcess("/usr/bin/env", args);
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << vex::testing::readFile(appLog)
                               << vex::testing::readFile(dir / "xvfb.log")
                               << vex::testing::readFile(dir / "runner.err");
  EXPECT_NE(run.out.find("quit"), std::string::npos) << run.out;

  // Signed out from start to quit: the service heard nothing.
  auto requests = vex::testing::runProcess(
      "/usr/bin/env",
      {"curl", "-s", "--max-time", "5", fake.value("web_host") + "/_fake/requests"});
  EXPECT_EQ(requests.out, "[]") << requests.out;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
