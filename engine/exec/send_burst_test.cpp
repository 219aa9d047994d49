/*
 * Checks how datagrams queued in a burst reach their sockets, and how a batch goes out over real
 * UDP. The first test uses in-memory sockets that note each hand-over, so grouping, order and
 * rounds show up as nested lists of strings. The second skips the burst and passes a batch
 * straight to netstack::sendEach, then reads it back from two loopback peers.
 */
#include "engine/exec/send_burst.h"
#include "engine/netstack/packet_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace engine::adapter {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Notes each hand-over; `requeue` queues its first datagram once more while it is being sent.
struct NotingSocket final : BurstSocket {
  // One inner list per hand-over. The bodies are copied because the views point into burst storage
  // that is cleared after the round.
  std::vector<std::vector<std::string>> calls;
  bool requeue = false;
  void sendQueued(std::span<const QueuedDatagram> datagrams) noexcept override {
    calls.emplace_back();
    for (const auto& d : datagrams) calls.back().emplace_back(d.data);
    if (requeue) {
      // Cleared before queueing, or each round would queue another and the burst's destructor
      // would never finish.
      requeue = false;
      EXPECT_TRUE(SendBurst::queue(*this, nullptr, "again", datagrams.front().to));
    }
  }
};

const udp::endpoint kTo(asio::ip::make_address("127.0.0.1"), 9);

TEST(SendBurst, EachSocketGetsItsDatagramsInOrderOnceTheOutermostBurstEnds) {
  NotingSocket a, b;
  EXPECT_FALSE(SendBurst::queue(a, nullptr, "alone", kTo));  // no burst: the caller sends
  {
    SendBurst outer;
    EXPECT_TRUE(SendBurst::queue(a, nullptr, "a1", kTo));
    {
      SendBurst inner;
      EXPECT_TRUE(SendBurst::queue(b, nullptr, "b1", kTo));
      EXPECT_TRUE(SendBurst::queue(a, nullptr, "a2", kTo));
    }
    // Closing the inner burst only lowered the depth from 2 to 1, so nothing has been sent yet.
    EXPECT_TRUE(a.calls.empty());
    b.requeue = true;
    EXPECT_TRUE(SendBurst::queue(b, nullptr, "b2", kTo));
  }
  EXPECT_EQ(a.calls, (std::vector<std::vector<std::string>>{{"a1", "a2"}}));
  // What a socket queues while its datagrams go leaves in a round of its own.
  EXPECT_EQ(b.calls, (std::vector<std::vector<std::string>>{{"b1", "b2"}, {"again"}}));
  EXPECT_FALSE(SendBurst::queue(a, nullptr, "after", kTo));
}

TEST(SendBurst, SendEachDeliversEveryDatagramToItsOwnAddress) {
  asio::io_context io;
  udp::socket out(io, udp::endpoint(udp::v4(), 0));
  std::vector<udp::socket> peers;
  for (int i = 0; i < 2; ++i)
    peers.emplace_back(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::string> bodies;
  std::vector<QueuedDatagram> all;
  for (int i = 0; i < 70; ++i)
    bodies.push_back("d" + std::to_string(i));  // more than one call takes
  // Filled only once `bodies` is complete: the views point into its strings, which move when the
  // vector grows.
  for (int i = 0; i < 70; ++i) all.push_back({bodies[i], peers[i % 2].local_endpoint()});
  int error = -1;
  EXPECT_EQ(netstack::sendEach(out.native_handle(), all, error), all.size());
  EXPECT_EQ(error, 0);
  for (int p = 0; p < 2; ++p) {
    // A lost datagram then fails the assertion below after five seconds instead of blocking
    // forever.
    timeval tv{5, 0};
    setsockopt(peers[p].native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = p; i < 70; i += 2) {
      char buf[64];
      ssize_t n = ::recv(peers[p].native_handle(), buf, sizeof buf, 0);  // within the time-out
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, std::size_t(n)), bodies[i]);
    }
  }
}

}  // namespace
}  // namespace engine::adapter
