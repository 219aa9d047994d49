// The first steps of a proxy outbound's QUIC connection: the server's address (looked up when
// it is a name) and the datagram connection to it through the outbound's dialer.
#pragma once

#include "engine/adapter/dns.h"
#include "engine/adapter/outbound.h"

namespace engine::transport {

// `server` with its address: looked up with `resolver` (null: the system's) when it is a name.
// Throws std::runtime_error when the name has no address.
adapter::Task<adapter::Socksaddr> resolveServer(adapter::Socksaddr server,
                                                adapter::DnsResolver* resolver);

// A datagram connection to `server` (with its address) through `dialer`.
adapter::Task<adapter::PacketConnPtr> serverSocket(adapter::Dialer& dialer,
                                                   const adapter::Socksaddr& server);

}  // namespace engine::transport
