// The VMess members beyond the plain AEAD header, end to end: a SOCKS5 client (the engine's own
// socks outbound) talks to the mixed inbound of an instance built from a configuration text, whose
// vmess outbound reaches the Debian v2ray (a user with alterId 64, so it takes both headers) on
// loopback, or the test VMess server where v2ray cannot serve (authenticated length). Random
// payloads go to echo peers over TCP and UDP and come back compared by hash.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/protocol/testing/mixed_box.h"
#include "engine/testing/destination_relay.h"
#include "engine/testing/vmess_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using engine::testkit::loopback;
using engine::testkit::MixedInstance;
using engine::testkit::PeerProcess;
using engine::testkit::readFile;
using engine::testkit::sha256Hex;

constexpr const char* kMembersUuid = "6a1e0d3c-8b47-4f25-9c61-2d7e4b9a0f58";
constexpr const char* kOtherUuid = "0b5f2e71-94c3-4d8a-a6e2-5c1f7d3b8e90";

// The v2ray server: one vmess inbound on loopback for kMembersUuid with alterId 64.
class V2rayVmessServer {
 public:
  explicit V2rayVmessServer(const base::testing::TempDir& dir) {
    std::string config =
        R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
        std::to_string(port) + R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" +
        std::string(kMembersUuid) +
        R"(", "alterId": 64}]}}], "outbounds": [{"protocol": "freedom"}]})";
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"v2ray", "-config", dir.write("v2ray.json", config)},
        (dir.path() / "v2ray.log").string());
  }
  const uint16_t port = base::testing::freePort();

 private:
  std::unique_ptr<PeerProcess> process_;
};

// Datagrams of random sizes to one echo peer through one UDP association; each reply compared by
// hash with what was sent.
void expectUdpEchoes(asio::io_context& io, adapter::Outbound& out, uint16_t echoPort,
                     unsigned seed) {
  engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
    adapter::Metadata md;
    auto dest = loopback(echoPort);
    auto conn = co_await out.listenPacket(dest, md);
    std::string got(65536, '\0');
    for (unsigned i = 0; i < 8; ++i) {
      std::string datagram =
          engine::testkit::randomText(100 + (seed * 977 + i * 1231) % 1300, seed * 31 + i);
      co_await conn->writeTo(asio::buffer(datagram), dest);
      adapter::Socksaddr from;
      std::size_t n = co_await conn->readFrom(asio::buffer(got), from);
      EXPECT_EQ(sha256Hex(got.substr(0, n)), sha256Hex(datagram)) << "datagram " << i;
      EXPECT_EQ(from, dest);
    }
    conn->close();
  }());
}

enum class Peer { kV2ray, kTestServer };

struct MemberCase {
  const char* name;
  Peer peer;
  int alterId;
  const char* security;
  bool globalPadding;
  bool authenticatedLength;
};

const MemberCase kMemberCases[] = {
    {"LegacyAes128Gcm", Peer::kV2ray, 64, "aes-128-gcm", false, false},
    {"LegacyChaChaPadded", Peer::kV2ray, 64, "chacha20-poly1305", true, false},
    {"LegacyNonePadded", Peer::kV2ray, 64, "none", true, false},
    {"AeadPadded", Peer::kV2ray, 0, "auto", true, false},
    // The Debian v2ray predates authenticated length.
    {"LegacyAuthenticatedLength", Peer::kTestServer, 64, "auto", false, true},
    {"LegacyNonePaddedAuthenticatedLength", Peer::kTestServer, 64, "none", true, true},
    {"AeadAuthenticatedLength", Peer::kTestServer, 0, "aes-128-gcm", false, true},
    {"AeadChaChaPaddedAuthenticatedLength", Peer::kTestServer, 0, "chacha20-poly1305", true, true},
};

nlohmann::json vmessOutbound(const MemberCase& c, uint16_t port, const char* uuid = kMembersUuid) {
  return {{"type", "vmess"},
          {"tag", "vm"},
          {"server", "127.0.0.1"},
          {"server_port", port},
          {"uuid", uuid},
          {"security", c.security},
          {"alter_id", c.alterId},
          {"global_padding", c.globalPadding},
          {"authenticated_length", c.authenticatedLength}};
}

// The test server's part after the header: plain TCP and UDP to the request's destination.
asio::awaitable<void> serveDestination(const engine::testkit::VmessRequest& request,
                                       engine::testkit::VmessServerStream& stream) {
  if (request.command == 1) co_await engine::testkit::relayTcp(stream, request.destination);
  if (request.command == 2) co_await engine::testkit::relayUdp(stream, request.destination);
}

template <class Base>
class WithServer : public Base {
 protected:
  void startV2ray() {
    if (!engine::testkit::programExists("v2ray")) GTEST_SKIP() << "v2ray not installed";
    v2ray_ = std::make_unique<V2rayVmessServer>(dir_);
    ASSERT_TRUE(engine::testkit::waitForTcpPort(v2ray_->port)) << "v2ray did not start";
  }
  uint16_t startServer(Peer peer) {
    if (peer == Peer::kV2ray) {
      startV2ray();
      return v2ray_ ? v2ray_->port : 0;
    }
    own_ = std::make_unique<engine::testkit::VmessTestServer>(io_, kMembersUuid, serveDestination);
    return own_->port();
  }
  asio::io_context io_;
  base::testing::TempDir dir_;
  std::unique_ptr<V2rayVmessServer> v2ray_;
  std::unique_ptr<engine::testkit::VmessTestServer> own_;
};
using VmessMembersPeer = WithServer<::testing::TestWithParam<MemberCase>>;
using VmessWrongUuidPeer = WithServer<::testing::Test>;

TEST_P(VmessMembersPeer, CarriesRandomPayloadsOverTcpAndUdp) {
  const MemberCase& c = GetParam();
  uint16_t port = startServer(c.peer);
  if (IsSkipped()) return;
  auto& io = io_;
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  uint16_t udpEcho = engine::testkit::startUdpEcho(io);
  auto logPath = (dir_.path() / "engine.log").string();
  {
    MixedInstance instance(io, vmessOutbound(c, port), logPath);
    std::string payload = engine::testkit::randomText(400000, unsigned(c.alterId) + 7);
    std::string echoed =
        engine::testkit::tcpEchoThrough(io, instance.client(), loopback(tcpEcho), payload);
    EXPECT_EQ(sha256Hex(echoed), sha256Hex(payload)) << echoed.size() << " bytes back";
    expectUdpEchoes(io, instance.client(), udpEcho, unsigned(c.alterId) + 3);
  }
  // The legacy header is named weak once for the outbound; the AEAD header never.
  std::string log = readFile(logPath);
  std::size_t warnings = 0;
  for (std::size_t at = log.find("which is weak"); at != std::string::npos;
       at = log.find("which is weak", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, c.alterId > 0 ? 1u : 0u) << log;
  if (c.alterId > 0) {
    EXPECT_NE(log.find("outbound/vmess[vm]: alter_id 64"), std::string::npos);
  }
  if (own_) {
    EXPECT_EQ(c.alterId > 0 ? own_->legacyRequests() : own_->aeadRequests(), 2);
    EXPECT_EQ(own_->lastOptions() & 0x28,
              (c.globalPadding ? 0x08 : 0) | (c.authenticatedLength ? 0x20 : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Members, VmessMembersPeer, ::testing::ValuesIn(kMemberCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A user id the server does not know: nothing comes back through the instance, and the
// outbound's own failure names it.
TEST_F(VmessWrongUuidPeer, LegacyFailsNamingTheOutbound) {
  uint16_t port = startServer(Peer::kV2ray);
  if (IsSkipped()) return;
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io_);
  MemberCase legacy{"", Peer::kV2ray, 64, "aes-128-gcm", false, false};
  auto entry = vmessOutbound(legacy, port, kOtherUuid);
  std::string payload = engine::testkit::randomText(1000, 9);
  {
    MixedInstance instance(io_, entry, (dir_.path() / "engine.log").string());
    std::string echoed;
    try {
      echoed = engine::testkit::tcpEchoThrough(io_, instance.client(), loopback(tcpEcho), payload);
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(echoed.empty()) << echoed.size() << " bytes came back";
  }
  BuildContext ctx;
  ctx.executor = io_.get_executor();
  ctx.registry = &builtinRegistry();
  installDialers(ctx);
  auto out = ctx.registry->outbound("vmess")->factory(engine::testing::outboundFrom(entry), ctx);
  try {
    engine::testkit::tcpEchoThrough(io_, *out, loopback(tcpEcho), payload);
    ADD_FAILURE() << "a wrong uuid carried traffic";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("outbound/vmess[vm]: the server closed the connection"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace engine::protocol
