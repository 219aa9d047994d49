// IPv4 and IPv6 packets carrying TCP or UDP, as the user-space stack reads them from a TUN
// device or a tunnel and writes them back: a strict parser (lengths, checksums, no fragments or
// extension headers) and builders that fill in lengths and checksums.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "engine/crypto/bytes.h"

namespace engine::netstack {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

namespace tcp_flags {
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
}

struct TcpHeader {
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  // Options of a SYN: the maximum segment size, the window scale (none when absent) and the
  // offer to take selective acknowledgements.
  std::optional<uint16_t> mss;
  std::optional<uint8_t> windowScale;
  bool sackPermitted = false;
  // Selective acknowledgements: blocks of data the sender of this segment holds beyond `ack`,
  // each [left, right) in sequence numbers, the first `sackBlocks` of them valid. Four fit the
  // option space when no other option is written.
  static constexpr std::size_t kMaxSackBlocks = 4;
  std::array<std::pair<uint32_t, uint32_t>, kMaxSackBlocks> sack{};
  uint8_t sackBlocks = 0;
};

struct ParsedPacket {
  boost::asio::ip::address src, dst;
  uint8_t protocol = 0;  // kProtoTcp or kProtoUdp
  TcpHeader tcp;         // TCP only
  uint16_t srcPort = 0, dstPort = 0;
  std::span<const uint8_t> payload;  // the segment's or datagram's data
};

// None for anything but a whole, well-formed TCP or UDP packet with correct checksums.
std::optional<ParsedPacket> parsePacket(std::span<const uint8_t> packet);

// A TCP segment from src to dst; options are written for a SYN when set in `h`.
crypto::Bytes buildTcp(const boost::asio::ip::address& src, const boost::asio::ip::address& dst,
                       const TcpHeader& h, std::span<const uint8_t> payload);
// The same with the payload written by `fill` into the `payloadSize` bytes it is given. With
// `partialChecksum` the checksum field holds only the pseudo-header sum, for a device that
// completes the checksum itself.
crypto::Bytes buildTcp(const boost::asio::ip::address& src, const boost::asio::ip::address& dst,
                       const TcpHeader& h, std::size_t payloadSize,
                       const std::function<void(std::span<uint8_t>)>& fill,
                       bool partialChecksum = false);
// Only the IP and TCP headers of a segment whose `payloadSize` bytes follow elsewhere, for a
// device that completes the checksum: the lengths count the payload, the checksum field holds
// the pseudo-header sum.
crypto::Bytes buildTcpHeaders(const boost::asio::ip::address& src,
                              const boost::asio::ip::address& dst, const TcpHeader& h,
                              std::size_t payloadSize);
crypto::Bytes buildUdp(const boost::asio::ip::address& src, uint16_t srcPort,
                       const boost::asio::ip::address& dst, uint16_t dstPort,
                       std::span<const uint8_t> payload);

// The header sizes in front of a TCP payload, for segment sizing.
inline std::size_t ipHeaderSize(const boost::asio::ip::address& a) { return a.is_v4() ? 20 : 40; }

}  // namespace engine::netstack
