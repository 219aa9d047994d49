// The desktop program's first run on the test display: with no "intro_completed" the intro page
// shows and chooses region and language from the time zone (TZ) by itself; a zone the zone table
// does not know goes to the geo-IP endpoint, which here is a loopback server refusing with 404
// (an answer the client does not retry, so the run does not sit through the retry pauses), so
// region and language stay. Every other endpoint points at a closed loopback port
// (VEXLANE_ENDPOINTS); the app's files go to a private data home. The choice's lines in app.log,
// the preferences file and the geo-IP server's requests tell the outcome.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "base/testing/test_http_server.h"
#include "base/testing/test_paths.h"
#include "tests/desktop_home.h"
#include "tests/process_runner.h"
#include "tests/programs.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;

using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using vex::testing::readFile;

// Every endpoint the build knows at a closed loopback port, except the geo-IP service at
// `geoIpUrl`.
std::string loopbackEndpoints(const std::string& geoIpUrl) {
  const std::string cmake =
      readFile(fs::path(::base::testing::sourceDir()) / "app/endpoints.cmake");
  std::regex line(R"(^vex_endpoint\((\w+) )", std::regex::multiline);
  std::string json = "{";
  for (auto it = std::sregex_iterator(cmake.begin(), cmake.end(), line);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    if (json.size() > 1) json += ",";
    json += "\"" + name + "\": \"" +
            (name == "geo_ip" ? geoIpUrl : "http://127.0.0.1:9/" + name + "/") + "\"";
  }
  return json + "}";
}

class DesktopIntroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vex::testing::desktopToolsPresent(false));
    geoIp_.set("/geoip/", TestReply{404});
    home_.emplace(tmp_.path(), R"({"vexlane.debug_mode": true})",
                  loopbackEndpoints(geoIp_.url("/geoip/")));
  }

  fs::path appLog() const { return home_->appLog(); }
  fs::path prefs() const { return home_->prefs(); }

  // Runs the program in `zone` until the choice has finished, then ends it.
  void runFirstStart(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    const std::string script = R"sh(
      "$RUNNER" >/dev/null 2>&1 &
      pid=$!
      i=0
      while ! grep -q 'Auto Region selection finished!' "$APP_LOG" 2>/dev/null && [ $i -lt 600 ]; do
        sleep 0.05; i=$((i+1))
      done
      kill $pid
      wait $pid 2>/dev/null
      grep -q 'Auto Region selection finished!' "$APP_LOG" && echo finished
    )sh";
    auto run = vex::testing::runProcess(
        "/usr/bin/env", {"dbus-run-session", "--", "timeout", "60", "sh", "-c", script});
    unsetenv("TZ");
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << readFile(appLog());
    EXPECT_NE(run.out.find("finished"), std::string::npos) << readFile(appLog());
  }

  base::testing::TempDir tmp_{"vex-intro"};
  std::optional<vex::testing::DesktopHome> home_;
  TestHttpServer geoIp_;
};

TEST_F(DesktopIntroTest, TheTimeZoneChoosesRegionAndLanguage) {
  runFirstStart("Europe/Moscow");
  const std::string log = readFile(appLog());
  EXPECT_NE(log.find("Timezone Region: ru Locale: ru"), std::string::npos) << log;
  const std::string stored = readFile(prefs());
  EXPECT_NE(stored.find(R"("vexlane.region":"ru")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("vexlane.locale":"ru")"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("intro_completed"), std::string::npos) << "only Start completes the intro";
  EXPECT_TRUE(geoIp_.requests().empty()) << "the time zone alone decides";
}

TEST_F(DesktopIntroTest, AnUnknownZoneAsksTheGeoIpEndpointAndAFailureChangesNothing) {
  runFirstStart("Mars/Olympus_Mons");
  const std::string log = readFile(appLog());
  EXPECT_NE(log.find("Could not get the local country code based on timezone"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Could not get the local country code from ip"), std::string::npos) << log;
  EXPECT_EQ(geoIp_.requests("/geoip/").size(), 1u);
  const std::string stored = readFile(prefs());
  EXPECT_EQ(stored.find("vexlane.region"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("vexlane.locale"), std::string::npos) << stored;
}

}  // namespace
