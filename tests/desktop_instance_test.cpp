// Two desktop programs on one data folder, each on a session bus of its own (so the bus cannot
// forward the second start to the first): the first runs on, its log and settings untouched; the
// second says why on standard error and in a dialog, and ends once that is dismissed. Needs Xvfb,
// xdotool and dbus-run-session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "base/testing/temp_dir.h"
#include "base/testing/test_paths.h"
#include "tests/desktop_home.h"
#include "tests/own_display.h"
#include "tests/process_runner.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;

using vex::testing::readFile;

// Every endpoint the build knows at a closed loopback port.
std::string endpointsAllClosed() {
  const std::string cmake =
      readFile(fs::path(::base::testing::sourceDir()) / "app/endpoints.cmake");
  std::regex line(R"(^vex_endpoint\((\w+) )", std::regex::multiline);
  std::string json = "{";
  for (auto it = std::sregex_iterator(cmake.begin(), cmake.end(), line);
       it != std::sregex_iterator(); ++it) {
    if (json.size() > 1) json += ",";
    json += "\"" + (*it)[1].str() + "\": \"http://127.0.0.1:9/" + (*it)[1].str() + "/\"";
  }
  return json + "}";
}

// Each program runs under dbus-run-session of its own; its pid file names the program itself.
const std::string kTwoInstancesScript = std::string(vex::testing::kOwnDisplayScript) + R"sh(
dbus-run-session -- sh -c 'echo $$ >"$DIR/first.pid"; exec "$RUNNER"' >/dev/null 2>&1 &
i=0
while ! grep -q 'bootstrap took' "$APP_LOG" 2>/dev/null && [ $i -lt 1200 ]; do
  sleep 0.05; i=$((i+1))
done
first=$(cat "$DIR/first.pid")
cp "$APP_LOG" "$DIR/log.before"
cp "$PREFS" "$DIR/prefs.before"
dbus-run-session -- sh -c 'echo $$ >"$DIR/second.pid"; exec "$RUNNER"' \
  >"$DIR/second.out" 2>"$DIR/second.err" &
bus=$!
w=
i=0
while [ -z "$w" ] && [ $i -lt 600 ] && kill -0 $bus 2>/dev/null; do
  w=$(xdotool search --onlyvisible --name '^Vexlane could not start$' 2>/dev/null | head -n 1)
  [ -z "$w" ] && sleep 0.05
  i=$((i+1))
done
[ -n "$w" ] && echo "dialog shown"
if [ -n "$w" ]; then
  xdotool windowfocus --sync "$w"
  xdotool key Return
fi
wait $bus
echo "second status=$?"
cp "$PREFS" "$DIR/prefs.after"
kill -0 "$first" 2>/dev/null && echo "first running"
kill "$first"
i=0
while kill -0 "$first" 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
)sh";

TEST(DesktopInstanceTest, ASecondProgramOnTheSameDataFolderIsToldAndEnds) {
  ASSERT_TRUE(vex::testing::desktopToolsPresent(true));
  base::testing::TempDir tmp{"vex-instance"};
  vex::testing::DesktopHome home(tmp.path() / "home", R"({"vexlane.intro_completed": true})",
                                 endpointsAllClosed());
  setenv("DIR", tmp.path().c_str(), 1);
  setenv("PREFS", home.prefs().c_str(), 1);
  auto run =
      vex::testing::runProcess("/usr/bin/env", {"timeout", "120", "sh", "-c", kTwoInstancesScript});
  const std::string err = readFile(tmp.path() / "second.err");
  const std::string log = readFile(home.appLog());
  EXPECT_NE(run.out.find("dialog shown"), std::string::npos) << run.out << run.err << err;
  EXPECT_NE(run.out.find("second status=1"), std::string::npos) << run.out << err;
  EXPECT_NE(run.out.find("first running"), std::string::npos) << run.out << log;
  EXPECT_NE(err.find("Vexlane could not start: Vexlane is already running with the data folder " +
                     home.appDir().string()),
            std::string::npos)
      << err;
  const std::string logBefore = readFile(tmp.path() / "log.before");
  ASSERT_FALSE(logBefore.empty());
  EXPECT_EQ(log.substr(0, logBefore.size()), logBefore)
      << "the first program's log was not emptied";
  // The first program may add settings of its own meanwhile; none it had is lost.
  const auto before = nlohmann::json::parse(readFile(tmp.path() / "prefs.before"));
  const auto after = nlohmann::json::parse(readFile(tmp.path() / "prefs.after"), nullptr, false);
  ASSERT_TRUE(after.is_object()) << readFile(tmp.path() / "prefs.after");
  for (const auto& [key, value] : before.items()) {
    EXPECT_EQ(after.value(key, nlohmann::json()), value) << key;
  }
  EXPECT_EQ(log.find("already running"), std::string::npos) << "the second wrote no log here";
}

}  // namespace
