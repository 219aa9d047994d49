// The Hysteria (protocol version 3) framing carried inside the QUIC connection, as pure functions
// over bytes. Numbers are big endian.
//   client hello     u8 version (3), u64 send rate, u64 receive rate (bytes per second),
//                    u16 auth length, auth bytes                       (the control stream)
//   server hello     u8 ok, u64 send rate, u64 receive rate, u16 message length, message
//   request          u8 udp, u16 host length, host, u16 port           (a new stream each)
//   response         u8 ok, u32 UDP session id, u16 message length, message
//   UDP message      u32 session id, u16 host length, host, u16 port, u16 message id,
//                    u8 fragment id, u8 fragment count, u16 data length, data
//                                                                     (one QUIC datagram each)
// A UDP packet that does not fit in one datagram goes as several messages with the same message
// id, each with the whole header and a piece of the data; hysteria2::Reassembler puts them
// together (the fragment rules are the same).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/protocol/hysteria2/hysteria2_wire.h"

namespace engine::protocol::hysteria {

constexpr uint8_t kProtocolVersion = 3;
constexpr std::size_t kMaxHostLength = 255;

struct Rates {
  uint64_t send = 0;     // bytes per second
  uint64_t receive = 0;  // bytes per second
};

// Throws std::invalid_argument when `auth` is longer than 65535 bytes.
std::vector<uint8_t> clientHello(const Rates& rates, std::span<const uint8_t> auth);

struct ServerHello {
  bool ok = false;
  Rates rates;
  std::string message;
  std::size_t size = 0;  // bytes the hello took
};
// The server's hello at the start of `in`: nullopt while it is incomplete.
std::optional<ServerHello> parseServerHello(std::span<const uint8_t> in);

// A TCP request to host:port, or (`udp`) the request that opens a UDP session (no host).
// Throws std::invalid_argument for a host longer than kMaxHostLength.
std::vector<uint8_t> request(bool udp, const std::string& host, uint16_t port);

struct Response {
  bool ok = false;
  uint32_t udpSession = 0;
  std::string message;
  std::size_t size = 0;
};
std::optional<Response> parseResponse(std::span<const uint8_t> in);

struct UdpMessage {
  uint32_t sessionId = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t messageId = 0;
  uint8_t fragmentId = 0;
  uint8_t fragmentCount = 1;
  std::span<const uint8_t> data;  // views the parsed bytes
};
// Null when `in` is not a whole, well-formed message (nothing may follow its data).
std::optional<UdpMessage> parseUdpMessage(std::span<const uint8_t> in);

// The datagrams of one packet, each at most `maxDatagram` bytes; empty when even the header
// does not fit, the host is too long, or the packet would need more than 255 fragments.
std::vector<std::vector<uint8_t>> udpDatagrams(uint32_t sessionId, uint16_t messageId,
                                               const std::string& host, uint16_t port,
                                               std::span<const uint8_t> data,
                                               std::size_t maxDatagram);

// The message in the form hysteria2::Reassembler takes ("host:port" address; an IPv6 host in
// brackets).
hysteria2::UdpMessage asFragment(const UdpMessage& m);

}  // namespace engine::protocol::hysteria
