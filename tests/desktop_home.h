// A private home for one run of the desktop program on the test display: its data, config and
// home folders under a root of the test's, and the process environment pointing there, so the run
// reads and writes nothing of the machine's own desktop. The program and its log are named in
// the environment as well (RUNNER, APP_LOG) for the test's shell scripts; no session bus and no
// accessibility bridge are inherited. The app's endpoints come from the home's endpoints file
// when the test gives one, from the build otherwise, and never from an earlier test's home.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "tests/process_runner.h"
#include "tests/programs.h"

namespace vex::testing {

// What the desktop tests drive the program with: a display and, when `xdotool`, that tool.
inline ::testing::AssertionResult desktopToolsPresent(bool xdotool) {
  if (getenv("DISPLAY") == nullptr) {
    return ::testing::AssertionFailure() << "this test needs a display (run under Xvfb)";
  }
  if (xdotool && runProcess("/usr/bin/env", {"sh", "-c", "command -v xdotool"}).exitStatus != 0) {
    return ::testing::AssertionFailure() << "xdotool is missing (scripts/install-deps installs it)";
  }
  return ::testing::AssertionSuccess();
}

class DesktopHome {
 public:
  // Makes the folders under `root` (kept: removing them is the root's owner's), writes
  // `preferences` as the app's preferences file and `endpoints`, when not empty, as the endpoints
  // file (VEXLANE_ENDPOINTS).
  DesktopHome(std::filesystem::path root, std::string_view preferences,
              std::string_view endpoints = {})
      : root_(std::move(root)) {
    for (const char* sub : {"data/app.vexlane.com", "config", "home"}) {
      std::filesystem::create_directories(root_ / sub);
    }
    std::ofstream(prefs()) << preferences;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("RUNNER", kRunner.c_str(), 1);
    setenv("APP_LOG", appLog().c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (endpoints.empty()) {
      unsetenv("VEXLANE_ENDPOINTS");
    } else {
      std::ofstream(root_ / "endpoints.json") << endpoints;
      setenv("VEXLANE_ENDPOINTS", (root_ / "endpoints.json").c_str(), 1);
    }
  }
  ~DesktopHome() { unsetenv("VEXLANE_ENDPOINTS"); }
  DesktopHome(const DesktopHome&) = delete;
  DesktopHome& operator=(const DesktopHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path appDir() const { return root_ / "data/app.vexlane.com"; }
  std::filesystem::path appLog() const { return appDir() / "app.log"; }
  std::filesystem::path prefs() const { return appDir() / "shared_preferences.json"; }

 private:
  std::filesystem::path root_;
};

}  // namespace vex::testing
