// corecli's `run` with the core option "enable-tun", as a user runs it: the program started in a
// client namespace the test makes (the engine in its memory-limit mode, the TUN inbound the core
// builds at its default MTU), the namespace's plain curl downloading and uploading random payloads
// through the device to a server namespace, each compared by SHA-256, then stopped by SIGINT.
// The core's TUN inbound sniffs, so every download here is a sniffed connection that the relay
// writes straight into the stack's send buffer (the HTTP answer's header is acknowledged while the
// relay waits for the body: room prepared for the relay outlives an emptied buffer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>

#include "base/testing/peers.h"
#include "engine/testing/integrity_path.h"
#include "tests/programs.h"

namespace {

using base::testing::run;
using base::testing::waitFor;
using engine::testing::IntegrityPath;
using namespace std::chrono_literals;

TEST(CorecliTun, CarriesPayloadsWholeBothWays) {
  if (auto why = IntegrityPath::unavailable(); !why.empty()) GTEST_SKIP() << why;
  IntegrityPath path;
  ASSERT_TRUE(path.create(1500, "c")) << path.error();
  const std::string dir = path.dir();
  {
    std::ofstream settings(dir + "/settings.json");
    settings << R"({"enable-tun": true, "log-level": "warn", "enable-clash-api": false,
                    "mixed-port": 2334, "local-dns-port": 16450,
                    "remote-dns-address": "udp://10.79.0.1", "direct-dns-address": "udp://10.79.0.1"})";
    std::ofstream config(dir + "/config.json");
    config << R"({"outbounds": [{"type": "direct", "tag": "A"}]})";
  }
  // Ports of the namespace's own loopback: nothing else listens there.
  ASSERT_EQ(run("cd " + dir + " && (" + path.inClient() + vex::testing::kCorecli +
                " run -c config.json -d settings.json --api-port 16756 > corecli.out 2>&1 & "
                "echo $! > corecli.pid)")
                .status,
            0);
  // Stopped by force if the test ends early.
  struct Stopper {
    std::string pidFile;
    ~Stopper() { run("[ -f " + pidFile + " ] && kill -9 $(cat " + pidFile + ")"); }
  } stopper{dir + "/corecli.pid"};
  auto log = [&] { return run("cat " + dir + "/corecli.out").out; };
  ASSERT_TRUE(waitFor(
      [&] {
        return log().find("Waiting for CTRL+C to stop") != std::string::npos &&
               !run(path.inClient() + "ip -o link show type tun").out.empty();
      },
      30s))
      << log();
  // The server is reached through the device: the transfers below cross the engine.
  std::string device = run(path.inClient() + "ip -o link show type tun | cut -d: -f2").out;
  device.erase(std::remove_if(device.begin(), device.end(), ::isspace), device.end());
  const std::string route = run(path.inClient() + "ip route get " + IntegrityPath::kServer4).out;
  ASSERT_NE(route.find(" dev " + device + " "), std::string::npos) << route;

  for (std::size_t size :
       {std::size_t(6), std::size_t(16384), std::size_t(20480), std::size_t(4 << 20)}) {
    const std::string name = path.payload(size);
    for (bool upload : {false, true})
      EXPECT_EQ(path.transfer(IntegrityPath::kServer4, name, upload, 1, 120), path.digest(name))
          << (upload ? "upload" : "download") << " of " << size << " bytes\n"
          << log();
  }
  const std::string name = path.payload(256 * 1024);
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += path.digest(name);
  for (bool upload : {false, true})
    EXPECT_EQ(path.transfer(IntegrityPath::kServer4, name, upload, 8, 120), expected)
        << (upload ? "uploads" : "downloads") << ", 8 at once";

  run("kill -INT $(cat " + dir + "/corecli.pid)");
  EXPECT_TRUE(
      waitFor([&] { return run(path.inClient() + "ip -o link show type tun").out.empty(); }, 20s))
      << "the device stays after SIGINT\n"
      << log();
}

}  // namespace
