// The desktop program whose start-up step meets its repository's failure, on the test display
// (Xvfb) with private home, data and configuration directories: the logs step with "box.log" a
// folder, and the profiles step with the profiles folder a link to itself. The program stays up
// with its window shown (the failure screen) instead of ending unseen, and app.log has the
// repository's failure in its text form with the real cause, both as the step's error and as the
// start-up's. Needs Xvfb, xdotool and a session bus.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/testing/temp_dir.h"
#include "tests/desktop_home.h"
#include "tests/process_runner.h"
#include "tests/programs.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;

using vex::testing::readFile;

class DesktopStartupFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vex::testing::desktopToolsPresent(true)); }

  // A fresh private data home for one run, `block` putting something in a folder's way in it.
  void prepare(const std::function<void(const fs::path& data)>& block) {
    std::error_code ec;
    fs::remove_all(tmp_ / "run", ec);
    home_.emplace(tmp_ / "run", R"({"vexlane.intro_completed": true})");
    block(appDir());
  }
  fs::path appDir() const { return home_->appDir(); }

  base::testing::TempDir tmp_{"vex-startfail"};
  std::optional<vex::testing::DesktopHome> home_;
};

TEST_F(DesktopStartupFailureTest, AFailingStepShowsItsWindowAndLogsTheRepositorysFailure) {
  struct Case {
    const char* step;
    std::function<void(const fs::path&)> block;
    std::string failure;  // the start of the failure's text form
    std::string cause;    // what the system said, inside it
  };
  const Case cases[] = {
      {"logs repository", [](const fs::path& data) { fs::create_directories(data / "box.log"); },
       "LogFailure.unexpected(error: cannot empty ", "Is a directory"},
      {"profile repository",
       [](const fs::path& data) { fs::create_symlink("configs", data / "configs"); },
       "ProfileFailure.unexpected(error: ", "Too many levels of symbolic links"},
  };
  // The window of the failure screen must show while the process stays up; then it is ended.
  const std::string script = R"sh(
    "$RUNNER" >/dev/null 2>&1 &
    pid=$!
    i=0
    while ! grep -q 'Uncaught start-up error' "$APP_LOG" 2>/dev/null && [ $i -lt 1200 ]; do
      sleep 0.05; i=$((i+1))
    done
    # A search can fail outright when a window it looks at goes meanwhile (BadWindow): it is
    # repeated, bounded, while the program runs.
    w=
    i=0
    while [ -z "$w" ] && [ $i -lt 600 ] && kill -0 $pid 2>/dev/null; do
      w=$(xdotool search --onlyvisible --pid $pid --name '^Vexlane$' 2>/dev/null | head -n 1)
      [ -z "$w" ] && sleep 0.05
      i=$((i+1))
    done
    [ -n "$w" ] && echo "window shown"
    kill -0 $pid 2>/dev/null && echo "still running"
    kill $pid
    wait $pid 2>/dev/null
  )sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    prepare(c.block);
    auto run = vex::testing::runProcess(
        "/usr/bin/env", {"dbus-run-session", "--", "timeout", "90", "sh", "-c", script});
    const std::string log = readFile(appDir() / "app.log");
    EXPECT_NE(run.out.find("window shown"), std::string::npos) << run.out << run.err << log;
    EXPECT_NE(run.out.find("still running"), std::string::npos) << run.out << run.err << log;
    const auto stepLine =
        log.find(std::string("[E] bootstrap: [") + c.step + "] error initializing");
    ASSERT_NE(stepLine, std::string::npos) << log;
    const auto logged = log.find(c.failure, stepLine);
    ASSERT_NE(logged, std::string::npos) << log;
    EXPECT_NE(log.find(c.cause, logged), std::string::npos) << log;
    EXPECT_NE(log.find("Uncaught start-up error: " + c.failure), std::string::npos) << log;
    EXPECT_EQ(log.find("bootstrap took"), std::string::npos) << "the start-up ended at the step";
  }
}

}  // namespace
