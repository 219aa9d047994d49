// The SOCKS5 address field (RFC 1928): ATYP 1 = IPv4, 3 = domain (length byte), 4 = IPv6,
// followed by the port in network order. Shared by the client, the server and UDP framing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/adapter/socksaddr.h"
#include "engine/adapter/stream_reader.h"

namespace engine::protocol::socks {

void appendAddress(std::string& out, const adapter::Socksaddr& addr);
// Reads ATYP, address and port. Throws std::runtime_error on an unknown type.
adapter::Task<adapter::Socksaddr> readAddress(adapter::StreamReader& reader);
// Parses an address at the start of `data`; returns the bytes used, 0 when malformed.
std::size_t parseAddress(std::string_view data, adapter::Socksaddr& out);

// The UDP datagram header: RSV(2) FRAG(1) address; FRAG must be 0 (no fragmentation).
void appendUdpHeader(std::string& out, const adapter::Socksaddr& addr);
std::size_t parseUdpHeader(std::string_view data, adapter::Socksaddr& out);

}  // namespace engine::protocol::socks
