// The SOCKS5 wire form of a Socksaddr (ATYP, address, big-endian port), which shadowsocks and
// trojan use for destinations, and small helpers to read exactly n bytes from a Stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/adapter/socksaddr.h"
#include "engine/adapter/stream.h"

namespace engine::adapter {

// Appends the wire form; throws std::invalid_argument for a domain longer than 255 bytes.
void appendSocksaddr(std::vector<uint8_t>& out, const Socksaddr& addr);
// The wire length of `addr`.
std::size_t socksaddrWireLen(const Socksaddr& addr);
// Parses a wire form at the start of `in`; sets `consumed`. None when `in` is short or malformed.
std::optional<Socksaddr> parseSocksaddr(std::span<const uint8_t> in, std::size_t& consumed);

// The port-first form VMess and VLESS use: big-endian port, then type (1 IPv4, 2 domain,
// 3 IPv6) and address.
void appendPortAddr(std::vector<uint8_t>& out, const Socksaddr& addr);

// Reads exactly buf.size() bytes; throws boost::system::system_error(eof) when the stream ends
// early.
Task<void> readFull(Stream& stream, boost::asio::mutable_buffer buf);

}  // namespace engine::adapter
