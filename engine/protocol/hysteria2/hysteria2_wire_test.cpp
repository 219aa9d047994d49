// The Hysteria2 framing and the salamander obfuscation as bytes: a known answer for salamander,
// the TCP request's layout, the server's answer arriving piece by piece, varint sizes, and UDP
// packets split into datagrams and put together again in any order.
#include "engine/protocol/hysteria2/hysteria2_wire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/crypto/hash.h"
#include "engine/protocol/hysteria2/salamander.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::hysteria2 {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Worked out by hand from the construction: salt || packet XOR BLAKE2b-256("kat-salamander" ||
// salt), for the salt 01..08 and the packet 00..27.
TEST(Salamander, MatchesTheKnownAnswerAndUndoesItself) {
  Salamander s("kat-salamander");
  std::vector<uint8_t> packet(40);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i);
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> sealed, opened;
  s.obfuscate(packet, salt, sealed);
  EXPECT_EQ(crypto::toHex(sealed),
            "010203040506070897cdfd069d0b95686a25f6889536fd00f7fe32e97ea563a6744868064c381a34b7"
            "eddd26bd2bb548");
  ASSERT_TRUE(s.deobfuscate(sealed, opened));
  EXPECT_EQ(opened, packet);
  EXPECT_FALSE(s.deobfuscate(std::span(sealed).first(7), opened));
  EXPECT_THROW(Salamander(""), std::invalid_argument);
}

TEST(Hysteria2Wire, VarintsTakeTheirSizeAndReadBack) {
  const std::pair<uint64_t, std::size_t> cases[] = {{0, 1},          {63, 1},
                                                    {64, 2},         {16383, 2},
                                                    {16384, 4},      {(1ull << 30) - 1, 4},
                                                    {1ull << 30, 8}, {(1ull << 62) - 1, 8}};
  for (auto [value, size] : cases) {
    std::vector<uint8_t> out;
    appendVarint(out, value);
    EXPECT_EQ(out.size(), size) << value;
    std::size_t pos = 0;
    EXPECT_EQ(readVarint(out, pos), value);
    EXPECT_EQ(pos, size);
    pos = 0;
    EXPECT_EQ(readVarint(std::span(out).first(size - 1), pos), std::nullopt) << value;
  }
}

TEST(Hysteria2Wire, TcpRequestIsTypeAddressAndPadding) {
  auto r = tcpRequest("example.com:443", 3);
  ASSERT_EQ(r.size(), 2u + 1 + 15 + 1 + 3);
  EXPECT_EQ(r[0], 0x44);
  EXPECT_EQ(r[1], 0x01);
  EXPECT_EQ(r[2], 15);
  EXPECT_EQ(std::string(r.begin() + 3, r.begin() + 18), "example.com:443");
  EXPECT_EQ(r[18], 3);
  EXPECT_THROW(tcpRequest(std::string(2049, 'a'), 0), std::invalid_argument);
}

TEST(Hysteria2Wire, ServerAnswerIsReadOnlyOnceWhole) {
  // status 1, message "no", 4 bytes of padding, then the first byte of the carried data.
  const std::vector<uint8_t> answer = {1, 2, 'n', 'o', 4, 9, 9, 9, 9, 'x'};
  for (std::size_t n = 0; n < answer.size() - 1; ++n) {
    EXPECT_EQ(parseTcpResponse(std::span(answer).first(n)), std::nullopt) << n;
  }
  auto r = parseTcpResponse(answer);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->message, "no");
  EXPECT_EQ(r->size, 9u);
  const std::vector<uint8_t> ok = {0, 0, 0};
  ASSERT_TRUE(parseTcpResponse(ok));
  EXPECT_TRUE(parseTcpResponse(ok)->ok);
  const std::vector<uint8_t> huge = {0, 0x7f, 0xff};  // a 16383-byte message
  EXPECT_THROW(parseTcpResponse(huge), std::runtime_error);
}

TEST(Hysteria2Wire, LargePacketsSplitIntoDatagramsAndComeTogetherInAnyOrder) {
  const std::string text = testkit::randomText(5000, 7);
  const std::vector<uint8_t> payload = bytesOf(text);
  auto datagrams = udpDatagrams(0x01020304, 77, "127.0.0.1:5353", payload, 1200);
  ASSERT_EQ(datagrams.size(), 5u);
  for (const auto& d : datagrams) EXPECT_LE(d.size(), 1200u);
  std::reverse(datagrams.begin(), datagrams.end());
  Reassembler r;
  // A fragment of another packet that turns up in between starts that one over.
  auto stale = udpDatagrams(0x01020304, 76, "127.0.0.1:5353", payload, 1200);
  std::optional<Reassembler::Packet> whole;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    auto m = parseUdpMessage(datagrams[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sessionId, 0x01020304u);
    EXPECT_EQ(m->packetId, 77);
    EXPECT_EQ(m->fragmentCount, 5);
    if (i == 2) {
      EXPECT_FALSE(r.add(*parseUdpMessage(stale[0])));
    }
    whole = r.add(*m);
    if (i + 1 < datagrams.size()) {
      EXPECT_FALSE(whole) << i;
    }
  }
  // The other packet's fragment dropped the two pieces that had come: nothing whole came out.
  EXPECT_FALSE(whole);
  Reassembler fresh;
  for (const auto& d : datagrams) whole = fresh.add(*parseUdpMessage(d));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->address, "127.0.0.1:5353");
  EXPECT_EQ(whole->payload, payload);
  // Too small for the header, or more than 255 pieces: nothing to send.
  EXPECT_TRUE(udpDatagrams(1, 1, "127.0.0.1:5353", payload, 20).empty());
  EXPECT_TRUE(udpDatagrams(1, 1, "127.0.0.1:5353", payload, 30).empty());
  EXPECT_FALSE(parseUdpMessage(std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 2, 2, 1, 'a'}));
}

}  // namespace
}  // namespace engine::protocol::hysteria2
