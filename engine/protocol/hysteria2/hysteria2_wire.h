// The Hysteria2 framing carried inside the QUIC connection, as pure functions over bytes:
//   varints        QUIC variable-length integers (1, 2, 4 or 8 bytes, the top two bits the size)
//   TCP request    varint 0x401, varint address length, "host:port", varint padding length, padding
//   TCP response   u8 status (0 ok), varint message length, message, varint padding length, padding
//   UDP message    u32 session id, u16 packet id, u8 fragment id, u8 fragment count,
//                  varint address length, "host:port", payload (one QUIC datagram each)
// A UDP packet that does not fit in one datagram goes as several messages with the same packet
// id, each with the whole header and a piece of the payload; the Reassembler puts them together.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine::protocol::hysteria2 {

constexpr uint64_t kTcpRequestType = 0x401;
constexpr std::size_t kMaxAddressLength = 2048;
constexpr std::size_t kMaxMessageLength = 2048;
constexpr std::size_t kMaxPaddingLength = 4096;

void appendVarint(std::vector<uint8_t>& out, uint64_t v);
// Reads a varint at `pos` and moves past it; nullopt when the bytes end first.
std::optional<uint64_t> readVarint(std::span<const uint8_t> in, std::size_t& pos);

// The request that opens a TCP stream to `address` ("host:port"), with `paddingLength` random
// bytes of padding.
std::vector<uint8_t> tcpRequest(const std::string& address, std::size_t paddingLength);

struct TcpResponse {
  bool ok = false;
  std::string message;
  std::size_t size = 0;  // bytes the response took
};
// Parses the server's answer at the start of `in`: nullopt while it is incomplete. Throws
// std::runtime_error when a length is out of bounds.
std::optional<TcpResponse> parseTcpResponse(std::span<const uint8_t> in);

struct UdpMessage {
  uint32_t sessionId = 0;
  uint16_t packetId = 0;
  uint8_t fragmentId = 0;
  uint8_t fragmentCount = 1;
  std::string address;
  std::span<const uint8_t> payload;  // views the parsed bytes
};
// Null when `in` is not a whole, well-formed message.
std::optional<UdpMessage> parseUdpMessage(std::span<const uint8_t> in);

// The datagrams of one packet, each at most `maxDatagram` bytes; empty when even the header
// does not fit or the packet would need more than 255 fragments.
std::vector<std::vector<uint8_t>> udpDatagrams(uint32_t sessionId, uint16_t packetId,
                                               const std::string& address,
                                               std::span<const uint8_t> payload,
                                               std::size_t maxDatagram);

// Puts fragmented packets of one session back together. One packet is kept in progress: a
// fragment of another packet id starts that one over and drops the incomplete one (UDP may lose
// packets anyway), so memory stays bounded by one packet.
class Reassembler {
 public:
  struct Packet {
    std::string address;
    std::vector<uint8_t> payload;
  };
  // The whole packet once `m` completed it (or `m` was one alone).
  std::optional<Packet> add(const UdpMessage& m);

 private:
  uint16_t packetId_ = 0;
  bool active_ = false;
  std::string address_;
  std::vector<std::vector<uint8_t>> pieces_;
  std::vector<bool> have_;
  std::size_t missing_ = 0;
};

// Splits "host:port" (IPv6 hosts in brackets); false when it is not of that form.
bool splitHostPort(const std::string& text, std::string& host, uint16_t& port);

}  // namespace engine::protocol::hysteria2
