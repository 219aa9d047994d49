// The "quic" stream transport end to end: SOCKS5 clients talk to the mixed inbound of an
// instance made from a configuration text, whose vless outbound with that transport reaches the
// tests' QUIC stream relay on loopback (with the test's own certificate); the relay carries each
// stream to a VLESS test server, which connects to loopback echoes. Several streams at once with
// random payloads, compared by SHA-256 both ways, share the QUIC connections of the instance's
// I/O threads.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/peers.h"
#include "engine/crypto/hash.h"
#include "engine/protocol/testing/logged_instance.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/testing/destination_relay.h"
#include "engine/testing/quic_stream_relay_server.h"
#include "engine/testing/vless_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;

constexpr const char* kQuicUuid = "7d0f4b1e-2a6c-4f3e-9b85-1c2d3e4f5a6b";
constexpr const char* kQuicName = "quic.vexlane.test";
constexpr int kQuicThreads = 2;

std::string quicSha256(const std::string& s) {
  return crypto::toHex(crypto::sha256(crypto::asBytes(s)));
}

// The relay, the VLESS server behind it and the echo, on a thread of their own.
struct QuicTransportPeers {
  QuicTransportPeers()
      : cert(testkit::makeCertificate(dir, kQuicName)),
        vless(io, kQuicUuid,
              [](const testkit::VlessRequest& r, adapter::Stream& s) -> asio::awaitable<void> {
                co_await testkit::relayTcp(s, r.destination);
              }),
        relay(io, cert.certPath, cert.keyPath, {.backend = vless.port()}),
        tcpEcho(testkit::startTcpEcho(io)),
        thread([this] {
          auto guard = asio::make_work_guard(io);
          io.run();
        }) {}
  ~QuicTransportPeers() {
    io.stop();
    thread.join();
  }
  asio::io_context io;
  base::testing::TempDir dir;
  testkit::TestCertificate cert;
  testkit::VlessTestServer vless;
  testkit::QuicStreamRelayServer relay;
  const uint16_t tcpEcho;
  std::thread thread;
};

nlohmann::json vlessOverQuic(const QuicTransportPeers& peers) {
  return {
      {"type", "vless"},
      {"tag", "vq"},
      {"server", "127.0.0.1"},
      {"server_port", peers.relay.port()},
      {"uuid", kQuicUuid},
      {"tls",
       {{"enabled", true}, {"server_name", kQuicName}, {"certificate_path", peers.cert.certPath}}},
      {"transport", {{"type", "quic"}}}};
}

TEST(QuicTransportEndToEnd, ConcurrentStreamsShareTheConnectionsAndCarryRandomPayloads) {
  QuicTransportPeers peers;
  testkit::LoggedInstance instance(vlessOverQuic(peers), "warn", kQuicThreads);
  constexpr int kStreams = 6;
  std::vector<std::string> payloads, echoed(kStreams), failures(kStreams);
  for (int i = 0; i < kStreams; ++i)
    payloads.push_back(testkit::randomText(150000 + 40000 * std::size_t(i), 90 + unsigned(i)));

  asio::io_context client;
  int left = kStreams;
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        client,
        [&, i]() -> asio::awaitable<void> {
          auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
          echoed[i] = co_await testkit::echoThrough(*stream, payloads[i]);
          stream->close();
        },
        [&, i](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              failures[i] = x.what();
            }
          }
          --left;
        });
  }
  client.run();
  EXPECT_EQ(left, 0);
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(failures[i], "") << "stream " << i << "; log: " << instance.allLines();
    EXPECT_EQ(quicSha256(echoed[i]), quicSha256(payloads[i]))
        << "stream " << i << ": " << echoed[i].size() << " bytes came back";
  }
  EXPECT_EQ(peers.relay.streams(), std::size_t(kStreams));
  EXPECT_EQ(peers.vless.requests(), kStreams);
  EXPECT_GE(peers.relay.handshakes(), 1u);
  EXPECT_LE(peers.relay.handshakes(), std::size_t(kQuicThreads))
      << "streams did not share connections";
}

// A certificate the outbound does not trust fails the QUIC handshake; nothing reaches the VLESS
// server.
TEST(QuicTransportEndToEnd, UntrustedCertificateFailsTheHandshake) {
  QuicTransportPeers peers;
  nlohmann::json outbound = vlessOverQuic(peers);
  outbound["tls"].erase("certificate_path");
  testkit::LoggedInstance instance(outbound);
  asio::io_context client;
  EXPECT_ANY_THROW(testkit::runTask(client, [&]() -> asio::awaitable<void> {
    auto stream = co_await testkit::socks5Connect(instance.mixedPort, peers.tcpEcho);
    co_await testkit::echoThrough(*stream, "never");
  }()));
  EXPECT_TRUE(base::testing::waitFor([&] {
    return !instance.lineWith({"vless[vq]", "quic handshake"}).empty();
  })) << instance.allLines();
  EXPECT_EQ(peers.vless.requests(), 0);
}

}  // namespace
}  // namespace engine::protocol
