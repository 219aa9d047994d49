// The system dialer's UDP sockets: a reader asking for a large receive buffer keeps a burst of
// datagrams it has not read yet instead of losing most of it.
#include "engine/protocol/dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "engine/transport/testing/test_peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

TEST(SystemDialerUdp, ALargeReceiveBufferKeepsAWholeBurst) {
  asio::io_context io;
  BuildContext ctx;
  ctx.executor = io.get_executor();
  auto dialer = makeDialer(option::DialerOptions{}, ctx);
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto peerAddr = adapter::Socksaddr::fromEndpoint(peer.local_endpoint());
  // Far more than a default socket buffer (about 200 KiB of datagram memory) holds.
  constexpr int kBurst = 1000;
  std::vector<uint8_t> datagram(1200, 0x5a);
  int got = testkit::runTask(io, [&]() -> asio::awaitable<int> {
    adapter::Metadata m;
    m.network = adapter::Network::kUdp;
    auto conn = co_await dialer->listenPacket(peerAddr, m);
    conn->setReceiveBuffer(4 << 20);
    co_await conn->writeTo(asio::buffer("hi", 2), peerAddr);
    char hello[8];
    udp::endpoint from;
    co_await peer.async_receive_from(asio::buffer(hello), from, asio::use_awaitable);
    for (int i = 0; i < kBurst; ++i) peer.send_to(asio::buffer(datagram), from);
    // Everything was sent before the first read: what the buffer dropped is gone.
    peer.close();
    int n = 0;
    std::vector<uint8_t> buf(2048);
    for (; n < kBurst; ++n) {
      asio::steady_timer t(io, std::chrono::milliseconds(200));
      adapter::Socksaddr src;
      bool timedOut = false;
      t.async_wait([&](boost::system::error_code ec) {
        if (!ec) {
          timedOut = true;
          conn->close();
        }
      });
      try {
        co_await conn->readFrom(asio::buffer(buf), src);
      } catch (const boost::system::system_error&) {
        if (timedOut) break;
        throw;
      }
      t.cancel();
    }
    co_return n;
  }());
  EXPECT_EQ(got, kBurst);
}

}  // namespace
}  // namespace engine::protocol
