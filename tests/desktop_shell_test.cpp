// The desktop program with the real app on the test display: it starts in a private data home,
// its window appears at the start-up size, and the navigation shell follows the window across the
// width bands (drawer below 600 px, compact rail from 600, extended rail from 840). The window is
// found and resized with xdotool; the shell's debug lines in app.log tell what it shows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/desktop_home.h"
#include "tests/process_runner.h"
#include "tests/programs.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;

using vex::testing::readFile;

// The shell's layout lines of a log, in order.
std::vector<std::string> layoutLines(const std::string& log) {
  const std::string marker = " App: navigation layout [";
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const auto from = at + marker.size();
    out.push_back(line.substr(from, line.find(']', from) - from));
  }
  return out;
}

class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vex::testing::desktopToolsPresent(true));
    // Past the intro, with the debug lines on; the automatic update check, 10 s after start, goes
    // to a closed loopback port.
    home_.emplace(tmp_.path(), R"({"vexlane.intro_completed": true, "vexlane.debug_mode": true})",
                  R"({"update_manifest": "http://127.0.0.1:9/manifest.json",)"
                  R"( "update_heartbeat": "http://127.0.0.1:9/heartbeat",)"
                  R"( "update_installations": "http://127.0.0.1:9/installations"})");
  }

  fs::path appLog() const { return home_->appLog(); }

  base::testing::TempDir tmp_{"vex-shell"};
  std::optional<vex::testing::DesktopHome> home_;
};

TEST_F(DesktopShellTest, ShellFollowsTheWindowAcrossTheWidthBands) {
  // Waits (polling, bounded) for the window, then for the n-th layout line after each resize. A
  // wait that runs out names its step and ends the script; the bounds add up to less than the
  // script's own time limit, so a slow start under load fails as a named step, never as a kill.
  const std::string script = R"sh(
    # grep -c prints 0 itself when nothing matches (and fails); a missing log counts as 0.
    lines() { n=$(grep -c 'navigation layout \[' "$APP_LOG" 2>/dev/null); echo "${n:-0}"; }
    fail() { echo "$1"; kill $pid; wait $pid 2>/dev/null; exit 1; }
    await_lines() {
      i=0
      while [ "$(lines)" -lt "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
      [ "$(lines)" -ge "$1" ] || fail "no layout line $1 within 20 s ($2)"
    }
    "$RUNNER" >/dev/null 2>&1 &
    pid=$!
    i=0
    w=
    while [ -z "$w" ] && [ $i -lt 1200 ]; do
      w=$(xdotool search --onlyvisible --pid $pid 2>/dev/null | head -1)
      [ -z "$w" ] && sleep 0.05
      i=$((i+1))
    done
    [ -n "$w" ] || fail "no window within 60 s"
    await_lines 1 "the start"
    xdotool getwindowgeometry "$w" | sed -n 's/.*Geometry: /geometry=/p'
    xdotool windowsize "$w" 599 608; await_lines 2 "599 px"
    xdotool windowsize "$w" 600 608; await_lines 3 "600 px"
    xdotool windowsize "$w" 839 608
    xdotool windowsize "$w" 840 608; await_lines 4 "840 px"
    kill $pid
    wait $pid 2>/dev/null
    echo done
  )sh";
  auto run = vex::testing::runProcess(
      "/usr/bin/env", {"dbus-run-session", "--", "timeout", "180", "sh", "-c", script});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("geometry=868x608"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("done"), std::string::npos) << run.out;
  const std::string log = readFile(appLog());
  // 839 px stays in the compact band: no line between the rail and the extended rail.
  EXPECT_EQ(layoutLines(log),
            (std::vector<std::string>{"extended rail", "drawer", "rail", "extended rail"}))
      << log;
  // The app's files went into the private data home.
  EXPECT_TRUE(fs::exists(home_->prefs()));
  EXPECT_TRUE(fs::exists(home_->appDir() / "box.log"));
}

}  // namespace
