// The desktop program pointed at the standalone fake of the service (VEXLANE_ENDPOINTS) on the
// test display: it starts signed out with the account wired in, sends the service nothing while
// nobody signs in, and quits through its quit path (Ctrl+Q) within a bounded time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fake_service_process.h"
#include "tests/process_runner.h"

namespace {

namespace fs = std::filesystem;

TEST(DesktopAccount, StartsSignedOutAgainstTheFakeServiceAndQuitsInBoundedTime) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "this test needs a display (run under Xvfb)";
  ASSERT_EQ(
      vex::testing::runProcess("/usr/bin/env", {"sh", "-c", "command -v xdotool"}).exitStatus, 0)
      << "xdotool is missing (scripts/install-deps installs it)";
  vex::testing::FakeServiceProcess fake(VEX_FAKE_SERVICE);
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
  setenv("VEXLANE_ENDPOINTS", (dir / "endpoints.json").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("RUNNER", (std::string(VEX_BINARY_DIR) + "/desktop_runner").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const std::string script = R"sh(
    "$RUNNER" >/dev/null 2>&1 &
    pid=$!
    i=0
    w=
    while [ -z "$w" ] && [ $i -lt 400 ]; do
      w=$(xdotool search --onlyvisible --pid $pid 2>/dev/null | head -1)
      [ -z "$w" ] && sleep 0.05
      i=$((i+1))
    done
    [ -n "$w" ] || { echo "no window"; kill $pid; exit 1; }
    sleep 0.5
    xdotool windowfocus --sync "$w"
    xdotool key --clearmodifiers ctrl+q
    # The quit path is bounded: the app is gone well within 20 s.
    i=0
    while kill -0 $pid 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
    if kill -0 $pid 2>/dev/null; then echo "still running"; kill $pid; exit 1; fi
    echo quit
  )sh";
  auto run = vex::testing::runProcess(
      "/usr/bin/env", {"dbus-run-session", "--", "timeout", "60", "sh", "-c", script});
  unsetenv("VEXLANE_ENDPOINTS");
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("quit"), std::string::npos) << run.out;

  // Signed out from start to quit: the service heard nothing.
  auto requests = vex::testing::runProcess(
      "/usr/bin/env", {"curl", "-s", "--max-time", "5", fake.value("web_host") + "/_fake/requests"});
  EXPECT_EQ(requests.out, "[]") << requests.out;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
