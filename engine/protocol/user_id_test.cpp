// VMess and VLESS user ids written as words, not UUIDs, end to end: the outbound authenticates
// with the word's name-based UUID, so a server that knows only that UUID (the test server of the
// protocol) serves it. Random payloads come back compared by hash.
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "engine/protocol/testing/mixed_box.h"
#include "engine/testing/destination_relay.h"
#include "engine/testing/vless_test_server.h"
#include "engine/testing/vmess_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using engine::testkit::loopback;
using engine::testkit::sha256Hex;

asio::awaitable<void> serveVmess(const engine::testkit::VmessRequest& r,
                                 engine::testkit::VmessServerStream& s) {
  if (r.command == 1) co_await engine::testkit::relayTcp(s, r.destination);
}

asio::awaitable<void> serveVless(const engine::testkit::VlessRequest& r, adapter::Stream& s) {
  if (r.command == 1) co_await engine::testkit::relayTcp(s, r.destination);
}

struct UserIdCase {
  const char* name;
  const char* protocol;
  const char* userId;
};

const UserIdCase kCases[] = {
    {"VmessWord", "vmess", "my-secret-word"},
    {"VlessWords", "vless", "two words"},
    {"VlessAlmostUuid", "vless", "2dd61d93-75d8-4da4-ac0e-6aece7eac36"},
};

class UserIdWords : public ::testing::TestWithParam<UserIdCase> {};

TEST_P(UserIdWords, AuthenticateWithTheirNameBasedUuid) {
  const UserIdCase& c = GetParam();
  const std::string serverUuid = base::uuidText(*base::userIdUuid(c.userId));
  asio::io_context io;
  base::testing::TempDir dir;
  std::unique_ptr<engine::testkit::VmessTestServer> vmess;
  std::unique_ptr<engine::testkit::VlessTestServer> vless;
  uint16_t port = 0;
  if (std::string(c.protocol) == "vmess") {
    vmess = std::make_unique<engine::testkit::VmessTestServer>(io, serverUuid, serveVmess);
    port = vmess->port();
  } else {
    vless = std::make_unique<engine::testkit::VlessTestServer>(io, serverUuid, serveVless);
    port = vless->port();
  }
  nlohmann::json entry = {{"type", c.protocol},
                          {"tag", "out"},
                          {"server", "127.0.0.1"},
                          {"server_port", port},
                          {"uuid", c.userId}};
  uint16_t tcpEcho = engine::testkit::startTcpEcho(io);
  engine::testkit::MixedInstance instance(io, entry, (dir.path() / "engine.log").string());
  std::string payload = engine::testkit::randomText(200000, 91);
  std::string echoed =
      engine::testkit::tcpEchoThrough(io, instance.client(), loopback(tcpEcho), payload);
  EXPECT_EQ(sha256Hex(echoed), sha256Hex(payload)) << echoed.size() << " bytes back";
}

INSTANTIATE_TEST_SUITE_P(Protocols, UserIdWords, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine::protocol
