// The WireGuard endpoint against a real WireGuard peer (wireguard-go configured with wg) in a
// network namespace the test makes: a download through the mixed inbound and the endpoint (in the
// endpoint form and in the outbound form the core generates for WARP), the handshake seen by the
// peer, random payloads downloaded and uploaded whole (compared by SHA-256) in both forms and in
// the engine's memory-limit mode (a few sizes here, up to 64 MiB under `make soak`), eight
// downloads at once (many rounds of large ones under `make soak`), and a wrong peer key failing
// the dial while the instance runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <span>

#include "base/testing/peers.h"
#include "base/testing/test_paths.h"
#include "engine/box.h"
#include "engine/protocol/wireguard/noise.h"
#include "engine/testing/box_config.h"

namespace engine::protocol::wireguard {
namespace {

using base::testing::curl;
using base::testing::run;

// The forms and modes a tunnel is tried in by the payload tests.
struct TunnelCase {
  const char* what;
  bool warpOutbound, memoryLimit;
};

class WireGuardPeerNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 ||
        run("command -v wireguard-go").status != 0)
      GTEST_SKIP() << "needs root, /dev/net/tun and wireguard-go";
    ns_ = "vexwg" + std::to_string(getpid());
    veth_ = "vw" + std::to_string(getpid() % 100000);
    // Each test process has a link network of its own: tests of this suite run side by side in
    // one namespace, and two links with one network would share (and break) one route.
    const std::string net = "10.77." + std::to_string(getpid() % 250 + 1) + ".";
    peerAddress_ = net + "2";
    // wireguard-go's control socket is named after the device in one folder for all namespaces.
    wg_ = "wgt" + std::to_string(getpid() % 100000);
    peerPrivate_ = generatePrivateKey();
    ownPrivate_ = generatePrivateKey();
    dir_ = "/tmp/" + ns_;
    run("mkdir -p " + dir_ + " && head -c 3000000 /dev/urandom > " + dir_ + "/blob");
    {
      std::ofstream key(dir_ + "/peer.key");
      key << keyText(peerPrivate_) << "\n";
    }
    const std::string in = "ip netns exec " + ns_ + " ";
    std::string script =
        "set -e; ip netns add " + ns_ + "; ip link add " + veth_ + "a type veth peer name " +
        veth_ + "b; ip link set " + veth_ + "b netns " + ns_ + "; ip addr add " + net +
        "1/24 dev " + veth_ + "a; ip link set " + veth_ + "a up; " + in + "ip link set lo up; " +
        in + "ip addr add " + peerAddress_ + "/24 dev " + veth_ + "b; " + in + "ip link set " +
        veth_ + "b up; " + in + "wireguard-go " + wg_ + "; " + in + "wg set " + wg_ +
        " listen-port 51820 private-key " + dir_ + "/peer.key peer " +
        keyText(publicKeyOf(ownPrivate_)) + " allowed-ips 10.9.0.2/32; " + in +
        "ip addr add 10.9.0.1/24 dev " + wg_ + "; " + in + "ip link set " + wg_ + " up; (" + in +
        "python3 " + ::base::testing::sourceDir() + "/engine/testing/integrity_peer.py serve " +
        dir_ + " 8088 >/dev/null 2>&1 & echo $! > " + dir_ + "/http.pid)";
    ASSERT_EQ(run("sh -c '" + script + "'").status, 0);
    // A loaded machine may take seconds to start the interpreter.
    ASSERT_TRUE(base::testing::waitFor(
        [&] { return run(in + "curl -s -o /dev/null http://10.9.0.1:8088/").status == 0; },
        std::chrono::seconds(30)));
  }
  void TearDown() override {
    if (ns_.empty()) return;
    run("kill $(cat " + dir_ + "/http.pid)");
    run("ip netns exec " + ns_ + " ip link del " + wg_);
    run("ip link del " + veth_ + "a");
    run("ip netns del " + ns_);
    run("rm -rf " + dir_);
  }

  // `warpOutbound`: the entry in the form the core generates for WARP (an outbound with an
  // interface name, reserved bytes, a detour and no allowed IPs), else the endpoint form.
  // `memoryLimit`: the instance is made in the engine's memory-limit mode.
  std::shared_ptr<Box> start(const Key& peerPublic, uint16_t mixedPort, bool warpOutbound = false,
                             bool memoryLimit = false) {
    nlohmann::json peer = {{"address", peerAddress_},
                           {"port", 51820},
                           {"public_key", keyText(peerPublic)},
                           {"allowed_ips", {"10.9.0.0/24"}}};
    nlohmann::json wg = {{"type", "wireguard"},
                         {"tag", "wg"},
                         {"address", {"10.9.0.2/32"}},
                         {"private_key", keyText(ownPrivate_)},
                         {"mtu", 1380}};
    nlohmann::json config = {{"log", {{"level", "error"}}},
                             {"inbounds",
                              {{{"type", "mixed"},
                                {"tag", "mixed-in"},
                                {"listen", "127.0.0.1"},
                                {"listen_port", mixedPort}}}},
                             {"route", {{"final", "wg"}}}};
    if (warpOutbound) {
      peer["reserved"] = {0, 0, 0};  // the peer here takes no reserved bytes of its own
      peer.erase("allowed_ips");
      wg.update({{"name", "WARP"}, {"detour", "out"}, {"peers", {peer}}});
      config["outbounds"] = {wg, {{"type", "direct"}, {"tag", "out"}}};
    } else {
      wg["peers"] = {peer};
      config["endpoints"] = {wg};
    }
    BoxOptions o;
    const nlohmann::json oConfig = config;
    o.platformWriter = [this](log::Level, const std::string& line) {
      std::lock_guard lock(logMu_);
      log_ += line + "\n";
    };
    setMemoryLimit(memoryLimit);
    auto box = Box::create(engine::testing::configFrom(oConfig), std::move(o));
    setMemoryLimit(false);
    box->start();
    return box;
  }

  void payloadsBothWays(std::span<const TunnelCase> cases, std::span<const std::size_t> sizes,
                        int maxSeconds);
  void downloadsAtOnce(std::span<const TunnelCase> cases, int streams, std::size_t size, int rounds,
                       int maxSeconds);

  std::string ns_, veth_, wg_, dir_, peerAddress_;
  Key peerPrivate_{}, ownPrivate_{};
  std::mutex logMu_;
  std::string log_;
};

TEST_F(WireGuardPeerNamespace, DownloadsThroughTheEndpointAndThePeerSeesTheHandshake) {
  for (bool warpOutbound : {false, true}) {
    SCOPED_TRACE(warpOutbound ? "WARP-style outbound" : "endpoint");
    uint16_t port = base::testing::freePort();
    auto box = start(publicKeyOf(peerPrivate_), port, warpOutbound);
    // curl's own 10 s limit is shorter than a loaded machine may need for the download.
    auto got =
        curl("-o " + dir_ + "/got --max-time 60 -w '%{http_code}' --socks5-hostname 127.0.0.1:" +
             std::to_string(port) + " http://10.9.0.1:8088/blob");
    EXPECT_EQ(got.out, "200");
    auto same = run("cmp " + dir_ + "/blob " + dir_ + "/got 2>&1; ls -l " + dir_);
    EXPECT_EQ(same.status, 0) << same.out;
    auto handshake = run("ip netns exec " + ns_ + " wg show " + wg_ + " latest-handshakes");
    ASSERT_NE(handshake.out.find('\t'), std::string::npos) << handshake.out;
    EXPECT_NE(handshake.out.substr(handshake.out.find('\t') + 1, 1), "0") << handshake.out;
    box->close();
    run("rm -f " + dir_ + "/got");
  }
}

// Random payloads through the mixed inbound and the tunnel, both ways, compared by SHA-256: the
// upload is written into the stack's send buffer by the relay while acknowledgements arrive.
void WireGuardPeerNamespace::payloadsBothWays(std::span<const TunnelCase> cases,
                                              std::span<const std::size_t> sizes, int maxSeconds) {
  for (std::size_t size : sizes)
    run("head -c " + std::to_string(size) + " /dev/urandom > " + dir_ + "/p" +
        std::to_string(size));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t port = base::testing::freePort();
    auto box = start(publicKeyOf(peerPrivate_), port, c.warpOutbound, c.memoryLimit);
    const std::string proxy = "--max-time " + std::to_string(maxSeconds) +
                              " --socks5-hostname 127.0.0.1:" + std::to_string(port);
    for (std::size_t size : sizes) {
      const std::string file = dir_ + "/p" + std::to_string(size);
      const std::string digest = run("sha256sum " + file + " | cut -d' ' -f1").out;
      const std::string url = " http://10.9.0.1:8088/p" + std::to_string(size);
      EXPECT_EQ(run("curl -sS " + proxy + url + " | sha256sum | cut -d' ' -f1").out, digest)
          << "download of " << size;
      EXPECT_EQ(run("curl -sS " + proxy + " -T " + file + url).out, digest) << "upload of " << size;
    }
    box->close();
  }
}

// `streams` downloads at once, each of its own random payload of `size` bytes, `rounds` times per
// case: each arrives whole (compared by SHA-256) within `maxSeconds`. Parallel streams through
// the tunnel fill the stack's receive windows faster than the relay empties them, so windows
// close and must be reopened.
void WireGuardPeerNamespace::downloadsAtOnce(std::span<const TunnelCase> cases, int streams,
                                             std::size_t size, int rounds, int maxSeconds) {
  std::string expected;
  for (int i = 0; i < streams; ++i) {
    const std::string file = dir_ + "/q" + std::to_string(i);
    run("head -c " + std::to_string(size) + " /dev/urandom > " + file);
    expected += run("sha256sum " + file + " | cut -d' ' -f1").out;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t port = base::testing::freePort();
    auto box = start(publicKeyOf(peerPrivate_), port, c.warpOutbound, c.memoryLimit);
    const std::string curl = "curl -sS --max-time " + std::to_string(maxSeconds) +
                             " --socks5-hostname 127.0.0.1:" + std::to_string(port) +
                             " http://10.9.0.1:8088/q";
    std::string script = "cd " + dir_ + " && for i in $(seq 0 " + std::to_string(streams - 1) +
                         "); do (" + curl + "$i | sha256sum | cut -d' ' -f1 > got$i) & done; wait";
    for (int i = 0; i < streams; ++i) script += "; cat got" + std::to_string(i);
    for (int round = 0; round < rounds; ++round)
      EXPECT_EQ(run(script).out, expected)
          << "round " << round << " of " << streams << " downloads of " << size << " bytes";
    box->close();
  }
}

TEST_F(WireGuardPeerNamespace, EightDownloadsAtOnceArriveWhole) {
  const TunnelCase cases[] = {{"endpoint", false, false},
                              {"WARP-style outbound, memory limit", true, true}};
  downloadsAtOnce(cases, 8, 4 << 20, 1, 120);
}

// Both forms in both modes, many rounds of eight large downloads (`make soak`).
TEST_F(WireGuardPeerNamespace, EightLargeDownloadsAtOnceArriveWholeEveryRound) {
  const TunnelCase cases[] = {{"endpoint", false, false},
                              {"endpoint, memory limit", false, true},
                              {"WARP-style outbound", true, false},
                              {"WARP-style outbound, memory limit", true, true}};
  downloadsAtOnce(cases, 8, 32 << 20, 8, 300);
}

TEST_F(WireGuardPeerNamespace, PayloadsArriveWholeBothWays) {
  const TunnelCase cases[] = {{"endpoint, memory limit", false, true},
                              {"WARP-style outbound, memory limit", true, true},
                              {"WARP-style outbound", true, false}};
  const std::size_t sizes[] = {1, 20480, 2000000};
  payloadsBothWays(cases, sizes, 60);
}

// Both forms in both modes, with sizes around the tunnel's segment size, the stack's window and
// buffers, and up to 64 MiB (`make soak`).
TEST_F(WireGuardPeerNamespace, LargePayloadsArriveWholeBothWays) {
  const TunnelCase cases[] = {{"endpoint", false, false},
                              {"endpoint, memory limit", false, true},
                              {"WARP-style outbound", true, false},
                              {"WARP-style outbound, memory limit", true, true}};
  const std::size_t sizes[] = {1,     1339,   1340,    1341,     16384,   65535,
                               65536, 262145, 1 << 20, 16 << 20, 64 << 20};
  payloadsBothWays(cases, sizes, 900);
}

TEST_F(WireGuardPeerNamespace, WrongPeerKeyFailsTheDialAndTheInstanceRunsOn) {
  uint16_t port = base::testing::freePort();
  auto box = start(publicKeyOf(generatePrivateKey()), port);
  auto got = curl("-o /dev/null --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(port) +
                  " http://10.9.0.1:8088/blob");
  EXPECT_NE(got.status, 0);
  EXPECT_TRUE(base::testing::canConnect(port));  // the mixed inbound still answers
  {
    std::lock_guard lock(logMu_);
    EXPECT_NE(
        log_.find("wireguard[wg]: handshake with peer " + peerAddress_ + ":51820 did not complete"),
        std::string::npos)
        << log_;
  }
  box->close();
}

}  // namespace
}  // namespace engine::protocol::wireguard
