// Starts the real desktop_runner on the test display, each run on a private session bus, with the
// test app installed as its app library in a copy of the program's directory.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/test_paths.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int exitStatus = -1;
  std::string output;
};

class DesktopRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "these tests need a display (run under Xvfb)";
    char dirTemplate[] = "/tmp/vex-runner-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    fs::create_directories(dir_ / "lib");
    // A copy, not a link: the program finds its libraries and its app beside its own file.
    fs::copy_file(::base::testing::built(VEX_RUNNER), dir_ / "desktop_runner");
    fs::create_symlink(
        ::base::testing::built(VEX_TOOLKIT_LIBRARY),
        dir_ / "lib" / fs::path(::base::testing::built(VEX_TOOLKIT_LIBRARY)).filename());
    fs::create_symlink(::base::testing::built(VEX_TEST_APP), dir_ / "lib" / "app_ui.so");
    record_ = dir_ / "record.jsonl";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `script` with sh on a private session bus; the runner is "$RUNNER".
  RunResult runScript(const std::string& script, const std::string& mode) {
    std::vector<std::string> args = {"dbus-run-session", "--", "timeout", "60", "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "RUNNER", (dir_ / "desktop_runner").c_str(), TRUE);
    env = g_environ_setenv(env, "VEX_TEST_APP_RECORD", record_.c_str(), TRUE);
    env = g_environ_setenv(env, "VEX_TEST_APP_MODE", mode.c_str(), TRUE);
    env = g_environ_setenv(env, "NO_AT_BRIDGE", "1", TRUE);
    env = g_environ_unsetenv(env, "DBUS_SESSION_BUS_ADDRESS");
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    RunResult run;
    const bool spawned = g_spawn_sync(dir_.c_str(), argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr,
                                      nullptr, &out, nullptr, &status, &error);
    g_strfreev(env);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    g_clear_error(&error);
    if (spawned && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    run.output = out ? out : "";
    g_free(out);
    return run;
  }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  fs::path dir_;
  fs::path record_;
};

const nlohmann::json kPluginOrder = {"accent_color", "time_zone",       "gtk_integration",
                                     "screen",       "crash_reporting", "sqlite",
                                     "tray",         "url_launcher",    "window_manager"};

TEST_F(DesktopRunnerTest, HandsTheArgumentsAfterTheProgramNameToTheApp) {
  struct Case {
    std::string arguments;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"first 'second arg'", {"first", "second arg"}},
      {"", nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(record_, ec);
    RunResult run = runScript("exec \"$RUNNER\" " + c.arguments + " 2>&1", "quit");
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    auto lines = records();
    ASSERT_EQ(lines.size(), 1u) << run.output;
    const auto& seen = lines[0];
    EXPECT_EQ(seen["arguments"], c.expected);
    EXPECT_EQ(seen["plugins"], kPluginOrder);
    EXPECT_TRUE(seen["in_window"]);
    EXPECT_FALSE(seen["window_visible"]);
    EXPECT_TRUE(seen["view_focused"]);
    // Xvfb runs no window manager, so the window gets the plain title and no header bar.
    EXPECT_FALSE(seen["header_bar"]);
    EXPECT_EQ(seen["title"], "Vexlane");
    EXPECT_EQ(seen["default_size"], nlohmann::json({1280, 720}));
    // The app library finds every published interface, each from the plug-in of its role.
    EXPECT_EQ(seen["services"], nlohmann::json({{"accent_color", "accent_color"},
                                                {"time_zone", "time_zone"},
                                                {"gtk_integration", "gtk_integration"},
                                                {"screen", "screen"},
                                                {"sqlite", "sqlite"},
                                                {"tray", "tray"},
                                                {"url_launcher", "url_launcher"},
                                                {"window_manager", "window_manager"}}));
    EXPECT_TRUE(seen["window_manager_sees_window"]);
  }
}

TEST_F(DesktopRunnerTest, ASecondLaunchBringsTheRunningWindowForward) {
  const std::string script = R"(
    "$RUNNER" first 2>&1 &
    primary=$!
    # Wait until the first instance's app has started.
    i=0
    while [ ! -s "$VEX_TEST_APP_RECORD" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
    "$RUNNER" second 2>&1
    echo "second=$?"
    wait $primary
    echo "primary=$?"
  )";
  RunResult run = runScript(script, "quit-on-activate");
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("second=0"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("primary=0"), std::string::npos) << run.output;
  auto lines = records();
  // One app start (the first instance's), then the forwarded activation: still one window, shown.
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_EQ(lines[0]["arguments"], nlohmann::json({"first"}));
  EXPECT_TRUE(lines[1]["activated"]);
  EXPECT_EQ(lines[1]["windows"], 1);
  EXPECT_TRUE(lines[1]["visible"]);
}

}  // namespace
