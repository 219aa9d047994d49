// The SOCKS5 wire form of a Socksaddr (RFC 1928: ATYP 1 = IPv4, 3 = domain with a length byte,
// 4 = IPv6, then the big-endian port), which SOCKS, shadowsocks and trojan use for
// destinations, and the port-first form of VMess and VLESS.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/socksaddr.h"
#include "engine/wire/stream_reader.h"

namespace engine::adapter {

// Appends the wire form. Without a domain the address goes out even when unspecified (a reply
// bound to 0.0.0.0 is type 1 with zero bytes, never an empty domain). Throws
// std::invalid_argument for a domain longer than 255 bytes.
void appendSocksaddr(std::vector<uint8_t>& out, const Socksaddr& addr);
void appendSocksaddr(std::string& out, const Socksaddr& addr);

// Parses a wire form at the start of `in`; sets `consumed`. None when `in` is short or
// malformed: an unknown type, or an empty domain or one holding a NUL byte (it would name
// another host to the resolver).
std::optional<Socksaddr> parseSocksaddr(std::span<const uint8_t> in, std::size_t& consumed);
std::optional<Socksaddr> parseSocksaddr(std::string_view in, std::size_t& consumed);

// Reads a wire form from `reader`. Throws std::runtime_error for what parseSocksaddr refuses;
// the port is read first, so the refusal is not lost to a reset over unread bytes.
Task<Socksaddr> readSocksaddr(StreamReader& reader);

// The port-first form VMess and VLESS use: big-endian port, then type (1 IPv4, 2 domain,
// 3 IPv6) and address.
void appendPortAddr(std::vector<uint8_t>& out, const Socksaddr& addr);
// Parses the port-first form; nullopt when `in` is short or the type unknown.
std::optional<Socksaddr> parsePortAddr(std::span<const uint8_t> in, std::size_t& consumed);

}  // namespace engine::adapter
