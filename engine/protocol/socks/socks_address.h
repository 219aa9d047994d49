// The SOCKS5 UDP datagram header (RFC 1928 section 7), shared by the client and the server:
// RSV(2) FRAG(1) and the address in the form of wire/socksaddr_wire.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/wire/socksaddr.h"

namespace engine::protocol::socks {

// FRAG must be 0: fragmented datagrams are not supported, and parsing returns 0 for them.
void appendUdpHeader(std::string& out, const adapter::Socksaddr& addr);
// The bytes of the header at the start of `data`; 0 when malformed.
std::size_t parseUdpHeader(std::string_view data, adapter::Socksaddr& out);

}  // namespace engine::protocol::socks
