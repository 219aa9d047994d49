// A connect of a full-configuration profile that asks for its own API: on the real engine, an API
// the profile opens to every address or leaves without a secret answers on 127.0.0.1 only, with
// the secret the core keeps for the user (or the options' one), and the core says so in its log;
// a loopback API with a secret stays the profile's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/testing/peers.h"
#include "base/testing/temp_dir.h"
#include "tarnwick-core/hcommon/bounded_read.h"
#include "tarnwick-core/viruz/api_secret.h"
#include "tarnwick-core/viruz/core.h"
#include "tarnwick-core/viruz/global_core.h"
#include "tarnwick-core/viruz/process_options.h"

namespace tarnwick::viruz {
namespace {

using base::testing::freePort;
using base::testing::httpRequest;

bool acceptsOn(const char* address, uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(address), port}, ec);
  return !ec;
}

// Options whose every port is a free loopback one, the profile run as it is.
config::CoreOptions asIsOptions(const std::string& webSecret) {
  const std::string dns = "udp://127.0.0.1:" + std::to_string(freePort());
  nlohmann::json document = {
      {"log-level", "warn"},          {"region", "other"},         {"mixed-port", freePort()},
      {"local-dns-port", freePort()}, {"tproxy-port", freePort()}, {"remote-dns-address", dns},
      {"direct-dns-address", dns},    {"web-secret", webSecret},   {"execute-config-as-is", true}};
  config::CoreOptions options;
  EXPECT_TRUE(config::ReadCoreOptions(document.dump(), options));
  return options;
}

TEST(ProfileApiStart, AnOpenProfileApiAnswersOnLoopbackWithTheKeptSecret) {
  struct Case {
    const char* host;
    std::string profileSecret, webSecret;
    bool confined;
  };
  const Case cases[] = {
      {"0.0.0.0", "", "", true},
      {"0.0.0.0", "profile-secret", "", true},
      {"127.0.0.1", "", "", true},
      {"0.0.0.0", "", "user-secret", true},
      {"127.0.0.1", "profile-secret", "", false},
      {"localhost", "profile-secret", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " secret \"" + c.profileSecret + "\" web-secret \"" +
                 c.webSecret + "\"");
    base::testing::TempDir temp{"vex-profile-api"};
    const std::string dir = temp.path();
    std::mutex mu;
    std::vector<std::string> lines;
    CoreDeps deps;
    deps.engine = MakeProcessEngine();
    deps.builder = MakeProcessConfigBuilder();
    deps.tables.directory = dir + "/data";
    deps.processEffects = false;
    deps.echoLogLines = false;
    deps.logObserver = [&](LogLevel, LogType, const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    Core core(std::move(deps));
    SetupRequest setup;
    setup.base_path = dir + "/";
    setup.working_dir = dir;
    setup.temp_dir = dir + "/tmp";
    setup.stored_settings_off_path = true;
    ASSERT_FALSE(core.Setup(setup, nullptr));
    core.useOptions(WrapCoreOptions(asIsOptions(c.webSecret)));

    const uint16_t api = freePort();
    nlohmann::json profile = {
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", std::string(c.host) + ":" + std::to_string(api)},
            {"secret", c.profileSecret}}}}}};
    StartRequest request;
    request.config_path = temp.write("profile.json", profile.dump());
    auto started = core.StartService(request);
    ASSERT_FALSE(started.error) << started.error->message;

    EXPECT_TRUE(acceptsOn("127.0.0.1", api));
    EXPECT_FALSE(acceptsOn("127.0.0.2", api)) << "listening beyond 127.0.0.1";
    auto status = [&](const std::string& secret) {
      return httpRequest(api, "GET", "/version", "Authorization: Bearer " + secret + "\r\n").status;
    };
    EXPECT_EQ(httpRequest(api, "GET", "/version").status, 401);
    const std::string keptPath = dir + "/" + std::string(kKeptApiSecretFile);
    auto kept = hcommon::ReadWholeFile(keptPath);
    std::string expected = c.profileSecret;
    if (c.confined) expected = c.webSecret.empty() ? (kept ? *kept : "<none kept>") : c.webSecret;
    EXPECT_EQ(status(expected), 200);
    if (c.confined && !c.profileSecret.empty()) {
      EXPECT_EQ(status(c.profileSecret), 401);
    }
    if (c.confined && c.webSecret.empty()) {
      ASSERT_TRUE(kept) << kept.error().message;
      EXPECT_EQ(kept->size(), 16u);
      struct stat st {};
      ASSERT_EQ(::stat(keptPath.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(kept) << "no secret made when none was needed";
    }

    std::string said;
    {
      std::lock_guard lock(mu);
      for (const auto& l : lines)
        if (l.find("the profile's API") != std::string::npos) said += l;
    }
    // The instance's own log, box.log, tells it too.
    EXPECT_FALSE(core.Stop().error);
    auto boxLog = hcommon::ReadWholeFile(dir + "/box.log");
    ASSERT_TRUE(boxLog) << boxLog.error().message;
    const std::string notice = "the profile's API at \"" + std::string(c.host) + ":" +
                               std::to_string(api) +
                               "\" is served at 127.0.0.1:" + std::to_string(api);
    if (c.confined) {
      EXPECT_NE(said.find(notice), std::string::npos) << said;
      EXPECT_EQ(said.find(expected), std::string::npos) << "the secret stays out of the log";
      EXPECT_NE(boxLog->find("WARN " + notice), std::string::npos) << *boxLog;
      EXPECT_EQ(boxLog->find(expected), std::string::npos) << "the secret stays out of box.log";
    } else {
      EXPECT_EQ(said, "");
      EXPECT_EQ(boxLog->find("the profile's API"), std::string::npos) << *boxLog;
    }
  }
}

}  // namespace
}  // namespace tarnwick::viruz
