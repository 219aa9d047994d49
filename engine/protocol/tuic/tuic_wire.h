// The TUIC version 5 commands, as pure functions over bytes. Every command opens with the
// version byte 0x05 and its type, then the type's fields (big endian):
//   Authenticate (0x00)  uuid (16 bytes), token (32 bytes: TLS keying material of the connection
//                        with the uuid as label and the password as context)
//   Connect (0x01)       address; the TCP relay's bytes follow on the same bidirectional stream
//   Packet (0x02)        u16 association id, u16 packet id, u8 fragment total, u8 fragment id,
//                        u16 size, address, then `size` bytes of the UDP packet's fragment
//   Dissociate (0x03)    u16 association id: the UDP session ends
//   Heartbeat (0x04)     nothing; keeps the connection alive
// An address is a type byte, then: 0xff none (no port either), 0x00 domain (a length byte and the
// name), 0x01 IPv4 (4 bytes), 0x02 IPv6 (16 bytes), each followed by a u16 port. A UDP packet that
// does not fit in one carrier is split into fragments of one packet id; only the first names the
// address, the others carry none.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "engine/wire/socksaddr.h"

namespace engine::protocol::tuic {

constexpr uint8_t kVersion = 0x05;
enum class CommandType : uint8_t {
  authenticate = 0x00,
  connect = 0x01,
  packet = 0x02,
  dissociate = 0x03,
  heartbeat = 0x04,
};

using Uuid = base::Uuid;
using Token = std::array<uint8_t, 32>;

std::vector<uint8_t> authenticateCommand(const Uuid& uuid, const Token& token);
// Throws std::invalid_argument for a domain longer than 255 bytes.
std::vector<uint8_t> connectCommand(const adapter::Socksaddr& destination);
std::vector<uint8_t> dissociateCommand(uint16_t assocId);
std::vector<uint8_t> heartbeatCommand();

// The Packet commands of one UDP packet, each at most `maxSize` bytes (a datagram's room; no
// limit for 0); empty when even a header does not fit or it would take more than 255 fragments.
std::vector<std::vector<uint8_t>> packetCommands(uint16_t assocId, uint16_t packetId,
                                                 const adapter::Socksaddr& address,
                                                 std::span<const uint8_t> payload,
                                                 std::size_t maxSize = 0);

struct Command {
  CommandType type{};
  Uuid uuid{};                                // authenticate
  Token token{};                              // authenticate
  std::optional<adapter::Socksaddr> address;  // connect, packet (none: nullopt)
  uint16_t assocId = 0;                       // packet, dissociate
  uint16_t packetId = 0;
  uint8_t fragTotal = 1;
  uint8_t fragId = 0;
  std::span<const uint8_t> payload;  // packet: views the parsed bytes
  std::size_t size = 0;              // bytes the command took (a packet's payload included)
};
// The command at the start of `in`: nullopt while it is incomplete. Throws std::runtime_error
// for another version, an unknown type or address type, or a packet whose fragment id is not
// below its total.
std::optional<Command> parseCommand(std::span<const uint8_t> in);

// Puts the fragments of one association's packets back together. A few packets may be in
// progress at once (stream-carried fragments arrive in any order); beyond that the oldest
// incomplete one is dropped, as UDP may lose packets anyway.
class Reassembler {
 public:
  static constexpr std::size_t kMaxInProgress = 8;
  struct Packet {
    adapter::Socksaddr address;
    std::vector<uint8_t> payload;
  };
  // The whole packet once `fragment` (a parsed Packet command) completed it; packets without an
  // address in their first fragment are dropped.
  std::optional<Packet> add(const Command& fragment);

 private:
  struct Partial {
    std::optional<adapter::Socksaddr> address;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<bool> have;
    std::size_t missing = 0;
    uint64_t age = 0;
  };
  std::map<uint16_t, Partial> partial_;
  uint64_t clock_ = 0;
};

}  // namespace engine::protocol::tuic
