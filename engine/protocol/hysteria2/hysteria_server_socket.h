// The datagram connection a Hysteria or Hysteria2 outbound runs its QUIC connection on: the
// server's address (looked up when it is a name), the socket to it through the outbound's dialer,
// hopping over the configured ports when hopping is enabled, and every packet obfuscated with
// salted XOR (salamander.h) when the outbound has a key. The socket is bound to the calling
// coroutine's I/O context.
#pragma once

#include "engine/adapter/dns.h"
#include "engine/adapter/outbound.h"
#include "engine/protocol/hysteria2/salamander.h"
#include "engine/transport/quic/port_hopping.h"

namespace engine::protocol::hysteria2 {

struct HysteriaServerSocket {
  adapter::Socksaddr server;  // the configured server with its address
  adapter::PacketConnPtr socket;
};

// `resolver` may be null (the system's); `obfuscation` null: packets go as they are. Throws
// std::runtime_error when the server's name has no address, and what the dialer throws.
adapter::Task<HysteriaServerSocket> openHysteriaServerSocket(adapter::Socksaddr server,
                                                             adapter::DnsResolver* resolver,
                                                             adapter::Dialer& dialer,
                                                             const transport::PortHopping& hopping,
                                                             const SaltedXor* obfuscation);

}  // namespace engine::protocol::hysteria2
