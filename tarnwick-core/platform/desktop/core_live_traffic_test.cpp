// Live traffic of a profile that runs no Clash API: a download through the real core's mixed port
// shows its bytes in the core's status within one refresh, counted by the engine itself. The HTTP
// peer is on loopback; the payload is random and compared by hash.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/peers.h"
#include "tarnwick-core/testing/core_library.h"

namespace tarnwick {
namespace {

using base::testing::freePort;
using base::testing::run;
using base::testing::waitFor;

void liveTrafficScenario() {
  base::testing::TempDir dir;
  const std::size_t size = 3 * 1024 * 1024;
  dir.write("site/.keep", "");
  ASSERT_EQ(
      run("head -c " + std::to_string(size) + " /dev/urandom > '" + dir.file("site/blob") + "'")
          .status,
      0);
  base::testing::HttpServer http(dir.file("site"));
  const uint16_t mixed = freePort(), dns = freePort();

  testing::CoreLibrary core;
  ASSERT_TRUE(core.loaded()) << dlerror();
  ASSERT_EQ(core.setup(dir.path().string(), dir.file("work"), dir.file("tmp")), "");
  ASSERT_EQ(core.changeCoreSettings(
                nlohmann::json{{"mixed-port", mixed}, {"local-dns-port", dns}}.dump()),
            "");
  // The profile as it is: no experimental section, so no API counts anything.
  dir.write("profile.json", R"({"outbounds": [{"type": "direct", "tag": "direct"}]})");
  ASSERT_EQ(core.start(dir.file("profile.json")), "");

  auto status = [&] { return nlohmann::json::parse(core.systemInfo()); };
  ASSERT_TRUE(waitFor([&] { return status().value("ok", false); }));
  const auto before = status()["data"];
  EXPECT_TRUE(before.value("traffic_available", false)) << before.dump();
  const int64_t downBefore = before.value("downlink_total", int64_t{0});

  auto got = run("curl -sS --noproxy '' -x socks5h://127.0.0.1:" + std::to_string(mixed) + " -o '" +
                 dir.file("got") + "' " + http.url("/blob"));
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(base::testing::sha256OfFile(dir.file("got")),
            base::testing::sha256OfFile(dir.file("site/blob")));

  // The status refreshes every 250 ms; two seconds leave room for a loaded machine.
  nlohmann::json after;
  EXPECT_TRUE(waitFor(
      [&] {
        after = status()["data"];
        return after.value("downlink_total", int64_t{0}) >= downBefore + static_cast<int64_t>(size);
      },
      std::chrono::seconds(2)))
      << after.dump();
  EXPECT_GT(after.value("uplink_total", int64_t{0}), 0);
  EXPECT_EQ(core.stop(), "");
}

TEST(CoreLiveTraffic, DownloadWithoutClashApiShowsInTheStatus) {
  testing::runInChild(liveTrafficScenario);
}

}  // namespace
}  // namespace tarnwick
