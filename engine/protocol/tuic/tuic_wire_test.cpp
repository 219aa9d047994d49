// The TUIC commands as bytes: known layouts of each command and address type, every cut-short
// command read as incomplete rather than misread, malformed ones refused, UDP packets split to a
// size and put together again in any order, and the reassembly's bound.
#include "engine/protocol/tuic/tuic_wire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::protocol::tuic {
namespace {

std::string hex(std::span<const uint8_t> b) { return crypto::toHex(b); }
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(TuicWire, CommandsHaveTheirKnownLayout) {
  Uuid uuid{};
  Token token{};
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = uint8_t(i);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = uint8_t(0xa0 + i);
  EXPECT_EQ(hex(authenticateCommand(uuid, token)), "0500" + hex(uuid) + hex(token));
  const std::pair<adapter::Socksaddr, std::string> addresses[] = {
      {adapter::Socksaddr::fromHostPort("127.0.0.1", 80),
       "0101"
       "7f000001"
       "0050"},
      {adapter::Socksaddr::fromHostPort("::1", 443),
       "0102"
       "00000000000000000000000000000001"
       "01bb"},
      {adapter::Socksaddr::fromHostPort("example.test", 8080),
       "0100"
       "0c"
       "6578616d706c652e74657374"
       "1f90"},
  };
  for (const auto& [address, layout] : addresses) {
    EXPECT_EQ(hex(connectCommand(address)), "05" + layout) << address.toString();
    auto back = parseCommand(connectCommand(address));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, CommandType::connect);
    ASSERT_TRUE(back->address);
    EXPECT_EQ(*back->address, address);
  }
  EXPECT_EQ(hex(dissociateCommand(0x1234)), "05031234");
  EXPECT_EQ(hex(heartbeatCommand()), "0504");
  const auto payload = bytesOf("hello");
  auto packets = packetCommands(7, 9, adapter::Socksaddr::fromHostPort("10.0.0.1", 53), payload, 0);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(hex(packets[0]),
            "0502"
            "0007"
            "0009"
            "01"
            "00"
            "0005"
            "01"
            "0a000001"
            "0035" +
                hex(payload));
  EXPECT_THROW(connectCommand(adapter::Socksaddr::fromHostPort(std::string(256, 'a'), 1)),
               std::invalid_argument);
}

// Every prefix of a command is incomplete; the whole reads back with its size, also with bytes
// after it (a relay's first payload, the next command on a stream).
TEST(TuicWire, CutShortCommandsAreIncompleteNeverMisread) {
  Uuid uuid{};
  Token token{};
  token[31] = 1;
  const auto payload = bytesOf(testkit::randomText(100, 3));
  const std::vector<std::vector<uint8_t>> commands = {
      authenticateCommand(uuid, token),
      connectCommand(adapter::Socksaddr::fromHostPort("example.test", 443)),
      connectCommand(adapter::Socksaddr::fromHostPort("::1", 443)),
      packetCommands(1, 2, adapter::Socksaddr::fromHostPort("127.0.0.1", 53), payload)[0],
      packetCommands(1, 2, adapter::Socksaddr::fromHostPort("127.0.0.1", 53), payload, 60)[1],
      dissociateCommand(3),
      heartbeatCommand(),
  };
  for (const auto& c : commands) {
    for (std::size_t n = 0; n < c.size(); ++n) {
      EXPECT_FALSE(parseCommand(std::span(c).first(n))) << hex(c) << " cut to " << n;
    }
    auto whole = c;
    whole.push_back(0xee);
    auto parsed = parseCommand(whole);
    ASSERT_TRUE(parsed) << hex(c);
    EXPECT_EQ(parsed->size, c.size()) << hex(c);
  }
}

TEST(TuicWire, MalformedCommandsAreRefused) {
  const char* cases[] = {
      "0404",              // version 4
      "0509",              // no such command
      "050107",            // no such address type
      "0501ff",            // Connect to no address
      "050100000001",      // an empty domain
      "0502000100010202",  // fragment 2 of 2
      "0502000100010000",  // fragment 0 of 0
  };
  for (const char* c : cases) {
    auto bytes = crypto::fromHex(c);
    bytes.resize(bytes.size() + 32);  // no case is short of bytes
    EXPECT_THROW(parseCommand(bytes), std::runtime_error) << c;
  }
}

TEST(TuicWire, PacketsSplitToTheSizeAndComeBackWholeInAnyOrder) {
  const auto address = adapter::Socksaddr::fromHostPort("example.test", 5353);
  for (std::size_t size : {0u, 1u, 1174u, 1175u, 20000u}) {
    const auto payload = bytesOf(testkit::randomText(size, unsigned(size) + 1));
    auto pieces = packetCommands(4, 77, address, payload, 1200);
    ASSERT_FALSE(pieces.empty()) << size;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), 1200u);
      auto c = parseCommand(pieces[i]);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->fragTotal, pieces.size());
      EXPECT_EQ(c->fragId, i);
      // Only the first fragment names the address.
      EXPECT_EQ(c->address.has_value(), i == 0);
    }
    std::reverse(pieces.begin(), pieces.end());
    Reassembler r;
    std::optional<Reassembler::Packet> whole;
    for (const auto& p : pieces) {
      EXPECT_FALSE(whole) << "whole before its last fragment";
      whole = r.add(*parseCommand(p));
    }
    ASSERT_TRUE(whole) << size;
    EXPECT_EQ(whole->address, address);
    EXPECT_EQ(crypto::toHex(crypto::sha256(whole->payload)),
              crypto::toHex(crypto::sha256(payload)));
  }
  // No room for the header, or more than 255 fragments: nothing is sent.
  const auto big = bytesOf(testkit::randomText(60000, 9));
  EXPECT_TRUE(packetCommands(1, 1, address, big, 24).empty());
  EXPECT_TRUE(packetCommands(1, 1, address, big, 200).empty());
  // Unbounded: one command up to the size field's limit.
  EXPECT_EQ(packetCommands(1, 1, address, big).size(), 1u);
}

// Interleaved packets are put together each; beyond the bound the oldest incomplete one goes.
TEST(TuicWire, ReassemblyKeepsABoundedNumberOfPacketsInProgress) {
  const auto address = adapter::Socksaddr::fromHostPort("127.0.0.1", 9);
  std::vector<std::vector<std::vector<uint8_t>>> packets;
  std::vector<std::vector<uint8_t>> payloads;
  for (uint16_t id = 0; id <= Reassembler::kMaxInProgress; ++id) {
    payloads.push_back(bytesOf(testkit::randomText(500, id + 20u)));
    packets.push_back(packetCommands(1, id, address, payloads.back(), 300));
    ASSERT_EQ(packets.back().size(), 2u);
  }
  Reassembler r;
  for (auto& p : packets) EXPECT_FALSE(r.add(*parseCommand(p[0])));
  for (std::size_t id = packets.size() - 1; id >= 1; --id) {
    auto whole = r.add(*parseCommand(packets[id][1]));
    ASSERT_TRUE(whole) << id;
    EXPECT_EQ(whole->payload, payloads[id]);
  }
  // Packet 0 was dropped to make room for the last one.
  EXPECT_FALSE(r.add(*parseCommand(packets[0][1])));
}

}  // namespace
}  // namespace engine::protocol::tuic
