#include "engine/protocol/wireguard/peer.h"

#include <gtest/gtest.h>

#include "engine/protocol/wireguard/messages.h"

namespace engine::protocol::wireguard {
namespace {

using namespace std::chrono_literals;

// An IPv4 packet of `n` bytes (header length field set, payload filled with `fill`).
crypto::Bytes ipPacket(std::size_t n, uint8_t fill) {
  crypto::Bytes p(n, fill);
  p[0] = 0x45;
  p[2] = uint8_t(n >> 8);
  p[3] = uint8_t(n);
  return p;
}

MessageType typeOf(const crypto::Bytes& d) { return MessageType(d[0]); }

// Two peers wired back to back on one manual time line; datagrams are delivered by hand.
struct Pair {
  Peer::TimePoint now{std::chrono::hours(1)};
  Peer::WallTime wall{std::chrono::seconds(1700000000)};
  Key ka = generatePrivateKey(), kb = generatePrivateKey();
  Peer a, b;
  explicit Pair(std::chrono::seconds keepalive = 0s)
      : a(PeerConfig{ka, publicKeyOf(kb), {}, {7, 8, 9}, keepalive}),
        b(PeerConfig{kb, publicKeyOf(ka), {}, {}, 0s}) {}

  void advance(std::chrono::milliseconds d) {
    now += d;
    wall += d;
  }
  // Delivers every datagram of `out` to `to`, and what that answers back, until quiet.
  // Returns the packets each side received.
  std::pair<std::vector<crypto::Bytes>, std::vector<crypto::Bytes>> deliver(Peer::Output out,
                                                                            Peer* to) {
    std::vector<crypto::Bytes> gotA, gotB;
    while (!out.datagrams.empty()) {
      Peer::Output next;
      for (auto& d : out.datagrams) to->receive(d, now, wall, next);
      for (auto& p : next.packets) (to == &a ? gotA : gotB).push_back(p);
      out = std::move(next);
      to = to == &a ? &b : &a;
    }
    return {gotA, gotB};
  }
  void handshake() {
    Peer::Output out;
    a.send(ipPacket(40, 1), now, wall, out);
    deliver(std::move(out), &b);
  }
};

TEST(WireGuardPeer, QueuedPacketsFlowOnceTheHandshakeCompletes) {
  Pair p;
  Peer::Output out;
  p.a.send(ipPacket(60, 1), p.now, p.wall, out);
  p.a.send(ipPacket(61, 2), p.now, p.wall, out);
  ASSERT_EQ(out.datagrams.size(), 1u);  // one initiation, both packets queued
  EXPECT_EQ(typeOf(out.datagrams[0]), MessageType::kInitiation);
  EXPECT_EQ(out.datagrams[0][1], 7);  // reserved bytes in the header
  auto [toA, toB] = p.deliver(std::move(out), &p.b);
  ASSERT_EQ(toB.size(), 2u);
  EXPECT_EQ(toB[0], ipPacket(60, 1));  // padding removed
  EXPECT_EQ(toB[1], ipPacket(61, 2));
  EXPECT_TRUE(p.a.established(p.now));
  EXPECT_TRUE(p.b.established(p.now));  // confirmed by the first transport message

  Peer::Output back;
  p.b.send(ipPacket(100, 3), p.now, p.wall, back);
  ASSERT_EQ(back.datagrams.size(), 1u);
  EXPECT_EQ(typeOf(back.datagrams[0]), MessageType::kTransport);
  auto replay = back.datagrams[0];
  auto [gotA, none] = p.deliver(std::move(back), &p.a);
  ASSERT_EQ(gotA.size(), 1u);
  EXPECT_EQ(gotA[0], ipPacket(100, 3));
  // The same datagram again is a replay and is dropped.
  Peer::Output again;
  p.a.receive(replay, p.now, p.wall, again);
  EXPECT_TRUE(again.packets.empty());
}

TEST(WireGuardPeer, ResponderWaitsForKeyConfirmationBeforeSending) {
  Pair p;
  Peer::Output init;
  p.a.send({}, p.now, p.wall, init);  // a keep-alive: starts the handshake, queues nothing
  Peer::Output resp;
  p.b.receive(init.datagrams.at(0), p.now, p.wall, resp);
  ASSERT_EQ(resp.datagrams.size(), 1u);
  EXPECT_FALSE(p.b.established(p.now));
  Peer::Output held;
  p.b.send(ipPacket(40, 4), p.now, p.wall, held);
  // No usable keys yet: the packet waits and b starts a handshake of its own.
  ASSERT_EQ(held.datagrams.size(), 1u);
  EXPECT_EQ(typeOf(held.datagrams[0]), MessageType::kInitiation);
  Peer::Output confirm;
  p.a.receive(resp.datagrams[0], p.now, p.wall, confirm);
  ASSERT_EQ(confirm.datagrams.size(), 1u);  // the empty confirmation
  Peer::Output flushed;
  p.b.receive(confirm.datagrams[0], p.now, p.wall, flushed);
  EXPECT_TRUE(p.b.established(p.now));
  ASSERT_EQ(flushed.datagrams.size(), 1u);  // the waiting packet
  Peer::Output got;
  p.a.receive(flushed.datagrams[0], p.now, p.wall, got);
  ASSERT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(got.packets[0], ipPacket(40, 4));
}

TEST(WireGuardPeer, RekeysAfterTheRekeyTimeAndKeepsTheOldKeysForLatePackets) {
  Pair p;
  p.handshake();
  ASSERT_EQ(p.a.handshakesCompleted(), 1u);
  p.advance(119s);
  Peer::Output out;
  p.a.send(ipPacket(40, 1), p.now, p.wall, out);
  ASSERT_EQ(out.datagrams.size(), 1u);  // not yet
  Peer::Output late;
  p.b.send(ipPacket(40, 9), p.now, p.wall, late);  // sealed with the first keys
  p.deliver(std::move(out), &p.b);

  p.advance(2s);
  Peer::Output rekey;
  p.a.send(ipPacket(40, 2), p.now, p.wall, rekey);
  ASSERT_EQ(rekey.datagrams.size(), 2u);
  EXPECT_EQ(typeOf(rekey.datagrams[0]), MessageType::kTransport);
  EXPECT_EQ(typeOf(rekey.datagrams[1]), MessageType::kInitiation);
  p.deliver(std::move(rekey), &p.b);
  EXPECT_EQ(p.a.handshakesCompleted(), 2u);
  Peer::Output got;
  p.a.receive(late.datagrams.at(0), p.now, p.wall, got);
  EXPECT_EQ(got.packets.size(), 1u);  // the previous keys still open it

  // Keys past the reject time are gone: a send waits for a fresh handshake.
  p.advance(181s);
  Peer::Output stale;
  p.a.send(ipPacket(40, 3), p.now, p.wall, stale);
  ASSERT_EQ(stale.datagrams.size(), 1u);
  EXPECT_EQ(typeOf(stale.datagrams[0]), MessageType::kInitiation);
}

TEST(WireGuardPeer, RetriesTheInitiationAndGivesUpAfterTheAttemptTime) {
  Pair p;
  Peer::Output out;
  p.a.send(ipPacket(40, 1), p.now, p.wall, out);
  ASSERT_EQ(out.datagrams.size(), 1u);
  int initiations = 1;
  for (int s = 0; s < 95; ++s) {
    p.advance(1s);
    Peer::Output t;
    p.a.tick(p.now, p.wall, t);
    for (auto& d : t.datagrams) {
      EXPECT_EQ(typeOf(d), MessageType::kInitiation);
      ++initiations;
    }
  }
  EXPECT_EQ(initiations, 18);  // every 5 s until 90 s have passed
  EXPECT_TRUE(p.a.handshakeGaveUp());
  EXPECT_FALSE(p.a.established(p.now));
  // A later send tries again, and an answer clears the failure.
  p.handshake();
  EXPECT_FALSE(p.a.handshakeGaveUp());
  EXPECT_TRUE(p.a.established(p.now));
}

TEST(WireGuardPeer, KeepAlives) {
  {
    // Passive: data came in and nothing went back for 10 s.
    Pair p;
    p.handshake();
    Peer::Output data;
    p.b.send(ipPacket(40, 1), p.now, p.wall, data);
    p.deliver(std::move(data), &p.a);
    p.advance(9s);
    Peer::Output t;
    p.a.tick(p.now, p.wall, t);
    EXPECT_TRUE(t.datagrams.empty());
    p.advance(1s);
    p.a.tick(p.now, p.wall, t);
    ASSERT_EQ(t.datagrams.size(), 1u);
    EXPECT_EQ(t.datagrams[0].size(), kMinTransportSize);
    p.advance(20s);
    Peer::Output quiet;
    p.a.tick(p.now, p.wall, quiet);
    EXPECT_TRUE(quiet.datagrams.empty());
  }
  {
    // Persistent: every interval of silence.
    Pair p(25s);
    p.handshake();
    int sent = 0;
    for (int s = 0; s < 100; ++s) {
      p.advance(1s);
      Peer::Output t;
      p.a.tick(p.now, p.wall, t);
      sent += int(t.datagrams.size());
      p.deliver(std::move(t), &p.b);
    }
    EXPECT_EQ(sent, 4);
  }
}

TEST(WireGuardPeer, UnansweredDataStartsANewHandshake) {
  Pair p;
  p.handshake();
  Peer::Output answer;
  p.b.send(ipPacket(40, 2), p.now, p.wall, answer);
  p.deliver(std::move(answer), &p.a);
  p.advance(1s);
  Peer::Output out;
  p.a.send(ipPacket(40, 1), p.now, p.wall, out);  // lost
  p.advance(14s);
  Peer::Output t;
  p.a.tick(p.now, p.wall, t);
  EXPECT_TRUE(t.datagrams.empty());
  p.advance(1s);
  p.a.tick(p.now, p.wall, t);
  ASSERT_EQ(t.datagrams.size(), 1u);
  EXPECT_EQ(typeOf(t.datagrams[0]), MessageType::kInitiation);
}

TEST(WireGuardPeer, WrongPeerKeyNeverCompletes) {
  Pair p;
  Peer stranger(PeerConfig{generatePrivateKey(), publicKeyOf(p.ka), {}, {}, 0s});
  Peer::Output out;
  p.a.send(ipPacket(40, 1), p.now, p.wall, out);
  Peer::Output answer;
  stranger.receive(out.datagrams.at(0), p.now, p.wall, answer);
  EXPECT_TRUE(answer.datagrams.empty());
  EXPECT_FALSE(p.a.established(p.now));
}

}  // namespace
}  // namespace engine::protocol::wireguard
