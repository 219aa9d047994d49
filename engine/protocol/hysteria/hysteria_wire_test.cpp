// The Hysteria framing and obfuscation as bytes: a known answer for the obfuscation, the hellos'
// and requests' layouts, the server's messages arriving piece by piece, UDP packets split into
// datagrams and put together again in any order, malformed messages, and the rate texts.
#include "engine/protocol/hysteria/hysteria_wire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/crypto/hash.h"
#include "engine/protocol/hysteria/hysteria_kind.h"
#include "engine/protocol/hysteria/hysteria_outbound.h"
#include "engine/protocol/hysteria2/salamander.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::hysteria {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Worked out apart from this code: salt || packet XOR SHA-256("kat-obfs" || salt), for the salt
// 01..10 and the packet 00..27.
TEST(HysteriaObfs, MatchesTheKnownAnswerAndUndoesItself) {
  hysteria2::SaltedXor s("kat-obfs", kObfsSaltSize, hysteria2::SaltedXor::Hash::sha256);
  std::vector<uint8_t> packet(40);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i);
  std::vector<uint8_t> salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = uint8_t(i + 1);
  std::vector<uint8_t> sealed, opened;
  s.obfuscate(packet, salt, sealed);
  EXPECT_EQ(crypto::toHex(sealed),
            "0102030405060708090a0b0c0d0e0f107624ee4de4513fd3ce17d2b85a72e941f78d2787f7765aea32"
            "efff9159b3d40e5604ce6dc4711ff3");
  ASSERT_TRUE(s.deobfuscate(sealed, opened));
  EXPECT_EQ(opened, packet);
  EXPECT_FALSE(s.deobfuscate(std::span(sealed).first(15), opened));
}

TEST(HysteriaWire, HellosAndRequestsHaveTheirLayout) {
  EXPECT_EQ(crypto::toHex(clientHello({.send = 0x0102, .receive = 0x030405}, bytesOf("pw"))),
            "03"
            "0000000000000102"
            "0000000000030405"
            "0002"
            "7077");
  EXPECT_EQ(crypto::toHex(request(false, "a.example", 443)),
            "00"
            "0009"
            "612e6578616d706c65"
            "01bb");
  EXPECT_EQ(crypto::toHex(request(true, "", 0)),
            "01"
            "0000"
            "0000");
  EXPECT_THROW(request(false, std::string(256, 'h'), 1), std::invalid_argument);
  EXPECT_THROW(clientHello({}, std::vector<uint8_t>(65536)), std::invalid_argument);
}

// Each message is read only once all of it came; what follows it is left for the stream.
TEST(HysteriaWire, ServerMessagesAreReadOnceWhole) {
  const std::vector<uint8_t> hello = {0, 0, 0, 0, 0, 0, 0, 0,   9,   0,   0,   0,
                                      0, 0, 0, 0, 7, 0, 3, 'n', 'o', '!', 0xAA};
  for (std::size_t n = 0; n < hello.size() - 1; ++n) {
    EXPECT_FALSE(parseServerHello(std::span(hello).first(n))) << n;
  }
  auto h = parseServerHello(hello);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ok);
  EXPECT_EQ(h->rates.send, 9u);
  EXPECT_EQ(h->rates.receive, 7u);
  EXPECT_EQ(h->message, "no!");
  EXPECT_EQ(h->size, hello.size() - 1);

  const std::vector<uint8_t> response = {1, 0, 0, 1, 2, 0, 2, 'o', 'k', 'x'};
  for (std::size_t n = 0; n < response.size() - 1; ++n) {
    EXPECT_FALSE(parseResponse(std::span(response).first(n))) << n;
  }
  auto r = parseResponse(response);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->udpSession, 0x102u);
  EXPECT_EQ(r->message, "ok");
  EXPECT_EQ(r->size, response.size() - 1);
}

TEST(HysteriaWire, UdpPacketsSplitAndComeTogetherInAnyOrder) {
  const std::string payload = testkit::randomText(5000, 9);
  auto datagrams = udpDatagrams(7, 42, "::1", 53, bytesOf(payload), 1200);
  ASSERT_EQ(datagrams.size(), 5u);
  for (const auto& d : datagrams) EXPECT_LE(d.size(), 1200u);
  std::reverse(datagrams.begin(), datagrams.end());
  std::swap(datagrams[1], datagrams[3]);
  hysteria2::Reassembler r;
  std::optional<hysteria2::Reassembler::Packet> whole;
  for (const auto& d : datagrams) {
    auto m = parseUdpMessage(d);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sessionId, 7u);
    EXPECT_EQ(m->messageId, 42u);
    EXPECT_EQ(m->fragmentCount, 5u);
    EXPECT_FALSE(whole);
    whole = r.add(asFragment(*m));
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->address, "[::1]:53");
  EXPECT_EQ(std::string(whole->payload.begin(), whole->payload.end()), payload);

  // A packet that fits goes alone, message id 0.
  auto one = udpDatagrams(7, 43, "10.0.0.1", 9, bytesOf("hi"), 1200);
  ASSERT_EQ(one.size(), 1u);
  auto m = parseUdpMessage(one[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->messageId, 0u);
  EXPECT_EQ(m->fragmentCount, 1u);
  EXPECT_EQ(m->host, "10.0.0.1");
  EXPECT_EQ(m->port, 9u);
  // Too big for 255 fragments, or no room for the header: nothing to send.
  EXPECT_TRUE(udpDatagrams(7, 1, "h", 1, bytesOf(std::string(70000, 'x')), 100).empty());
  EXPECT_TRUE(udpDatagrams(7, 1, "h", 1, bytesOf("x"), 15).empty());
}

TEST(HysteriaWire, MalformedUdpMessagesAreNone) {
  auto good = udpDatagrams(1, 0, "h", 2, bytesOf("data"), 1200)[0];
  ASSERT_TRUE(parseUdpMessage(good));
  auto longer = good;
  longer.push_back(0);  // a byte past its data
  auto noCount = good;
  noCount[4 + 2 + 1 + 2 + 2 + 1] = 0;
  auto fragPastCount = good;
  fragPastCount[4 + 2 + 1 + 2 + 2] = 1;
  for (const auto& bad : {longer, noCount, fragPastCount}) EXPECT_FALSE(parseUdpMessage(bad));
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parseUdpMessage(std::span(good).first(n))) << n;
  }
}

TEST(HysteriaRates, TextsAreBytesPerSecond) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"100 Mbps", 12'500'000},
      {"640 KBps", 640'000},
      {"2 Gbps", 250'000'000},
      {"8 bps", 1},
      {"5 Bps", 5},
      {"1 TBps", 1'000'000'000'000},
      {"3MBps", 3'000'000},
      {"100 mbps", std::nullopt},  // units are case sensitive
      {"100", std::nullopt},
      {"0 Mbps", std::nullopt},
      {"-1 Mbps", std::nullopt},
      {"1.5 Mbps", std::nullopt},
      {"99999999999999999 TBps", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parseRate(text), want) << text;
}

TEST(HysteriaMemorySizes, TextsAreBytes) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"64 MB", 64ull << 20},
      {"64MiB", 64ull << 20},
      {"512 KB", 512ull << 10},
      {"512 KiB", 512ull << 10},
      {"2 GB", 2ull << 30},
      {"1048576", 1048576},
      {"7 B", 7},
      {" 3 MB ", 3ull << 20},
      {"64 mb", std::nullopt},  // units are case sensitive
      {"64 Mbps", std::nullopt},
      {"0 MB", std::nullopt},
      {"-1 MB", std::nullopt},
      {"1.5 MB", std::nullopt},
      {"99999999999999999999 GB", std::nullopt},
      {"17179869184 GB", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parseMemorySize(text), want) << text;
}

}  // namespace
}  // namespace engine::protocol::hysteria
