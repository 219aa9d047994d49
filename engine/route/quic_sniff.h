// The server name of a QUIC version 1 Initial packet: the client's Initial packets are protected
// with keys anyone can derive from the connection ID (the published initial salt), so the
// ClientHello they carry can be read without taking part in the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/route/router.h"

namespace engine::route {

// The TLS handshake bytes the client Initial packets of `datagram` carry, in stream order from
// offset 0 (coalesced packets and CRYPTO frames in any order are put together; a gap ends it).
// nullopt when the datagram is not a client Initial of version 1 or fails authentication.
std::optional<std::string> quicInitialCrypto(std::string_view datagram);
// The server name of the ClientHello in `datagram`; nullopt when there is none (or it continues
// in a later datagram beyond the name).
std::optional<std::string> quicServerName(std::string_view datagram);

// The "quic" sniffer: UDP flows only; records protocol "quic" and the server name.
std::shared_ptr<Sniffer> makeQuicSniffer();

}  // namespace engine::route
