// The UDP packet encodings of VMess and VLESS end to end: a SOCKS5 client (the engine's own socks
// outbound) sends datagrams to several echo peers through one UDP association of the mixed inbound
// of an instance; its vmess or vless outbound carries them all through one connection to the
// test server of that protocol, which speaks the encoding. Replies are compared by hash and must
// come back from the peer they were sent to. TCP through the same outbound still works.
#include "engine/protocol/packet_encoding.h"

#include <gtest/gtest.h>

#include "engine/protocol/testing/mixed_box.h"
#include "engine/testing/packet_session_server.h"
#include "engine/testing/vless_test_server.h"
#include "engine/testing/vmess_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using engine::testkit::loopback;
using engine::testkit::sha256Hex;

constexpr const char* kUuid = "5d0c8e2a-71b4-4f3e-9a6d-1e8b2c7f4a09";

bool isPacketAddr(const adapter::Socksaddr& d) { return d == packetAddrDestination(); }

asio::awaitable<void> serveVmess(const engine::testkit::VmessRequest& r,
                                 engine::testkit::VmessServerStream& s) {
  if (r.command == 1) co_await engine::testkit::relayTcp(s, r.destination);
  if (r.command == 2 && isPacketAddr(r.destination))
    co_await engine::testkit::servePacketAddr(s, false);
  if (r.command == 3) co_await engine::testkit::serveXudp(s);
}

asio::awaitable<void> serveVless(const engine::testkit::VlessRequest& r, adapter::Stream& s) {
  if (r.command == 1) co_await engine::testkit::relayTcp(s, r.destination);
  if (r.command == 2 && isPacketAddr(r.destination))
    co_await engine::testkit::servePacketAddr(s, true);
  if (r.command == 3) co_await engine::testkit::serveXudp(s);
}

struct EncodingCase {
  const char* name;
  const char* protocol;  // "vmess" or "vless"
  const char* encoding;
  // VMess only: a security without a payload cipher pads UDP streams alone, not the
  // multiplexed stream XUDP runs on.
  const char* security = "auto";
  bool globalPadding = false;
};

const EncodingCase kCases[] = {
    {"VmessPacketAddr", "vmess", "packetaddr"},
    {"VmessXudp", "vmess", "xudp"},
    {"VlessPacketAddr", "vless", "packetaddr"},
    {"VlessXudp", "vless", "xudp"},
    {"VmessXudpNonePadded", "vmess", "xudp", "none", true},
    {"VmessPacketAddrNonePadded", "vmess", "packetaddr", "none", true},
};

class PacketEncodingServer : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(PacketEncodingServer, CarriesDatagramsToSeveralPeersThroughOneConnection) {
  const EncodingCase& c = GetParam();
  asio::io_context io;
  base::testing::TempDir dir;
  std::unique_ptr<engine::testkit::VmessTestServer> vmess;
  std::unique_ptr<engine::testkit::VlessTestServer> vless;
  uint16_t port;
  if (std::string(c.protocol) == "vmess") {
    vmess = std::make_unique<engine::testkit::VmessTestServer>(io, kUuid, serveVmess);
    port = vmess->port();
  } else {
    vless = std::make_unique<engine::testkit::VlessTestServer>(io, kUuid, serveVless);
    port = vless->port();
  }
  auto requests = [&] { return vmess ? vmess->aeadRequests() : vless->requests(); };
  nlohmann::json entry = {{"type", c.protocol},  {"tag", "out"},  {"server", "127.0.0.1"},
                          {"server_port", port}, {"uuid", kUuid}, {"packet_encoding", c.encoding}};
  if (vmess) {
    entry["security"] = c.security;
    entry["global_padding"] = c.globalPadding;
  }
  uint16_t echoes[3] = {engine::testkit::startUdpEcho(io), engine::testkit::startUdpEcho(io),
                        engine::testkit::startUdpEcho(io)};
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  engine::testkit::MixedInstance instance(io, entry, (dir.path() / "engine.log").string());

  engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
    adapter::Metadata md;
    auto first = loopback(echoes[0]);
    auto conn = co_await instance.client().listenPacket(first, md);
    std::string got(65536, '\0');
    for (unsigned i = 0; i < 12; ++i) {
      auto dest = loopback(echoes[i % 3]);
      std::string datagram = engine::testkit::randomText(200 + (i * 733) % 1200, 40 + i);
      co_await conn->writeTo(asio::buffer(datagram), dest);
      adapter::Socksaddr from;
      std::size_t n = co_await conn->readFrom(asio::buffer(got), from);
      EXPECT_EQ(sha256Hex(got.substr(0, n)), sha256Hex(datagram)) << "datagram " << i;
      EXPECT_EQ(from, dest) << "datagram " << i;
    }
    conn->close();
  }());
  EXPECT_EQ(requests(), 1) << "the datagrams did not share one connection";

  std::string payload = engine::testkit::randomText(300000, 77);
  std::string echoed =
      engine::testkit::tcpEchoThrough(io, instance.client(), loopback(tcpEcho), payload);
  EXPECT_EQ(sha256Hex(echoed), sha256Hex(payload));
}

INSTANTIATE_TEST_SUITE_P(Encodings, PacketEncodingServer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine::protocol
