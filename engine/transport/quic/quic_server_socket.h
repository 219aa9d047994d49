// The first steps of a proxy outbound's QUIC connection: its TLS rules from the outbound's "tls"
// record, the server's address (looked up when it is a name) and the datagram connection to it
// through the outbound's dialer.
#pragma once

#include <memory>

#include "engine/adapter/dns.h"
#include "engine/adapter/outbound.h"
#include "engine/transport/tls/tls_settings.h"
#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

// The TLS context of an outbound's QUIC connections: always on, ALPN "h3" unless `tls` names
// others. Throws std::invalid_argument naming the member QUIC cannot run ("tls.utls",
// "tls.reality", "tls.fragment", "tls.record_fragment") and what TlsClientConfig refuses.
std::shared_ptr<const TlsClientConfig> quicTlsConfig(TlsSettings tls);

}  // namespace engine::transport

namespace engine::transport {

// `server` with its address: looked up with `resolver` (null: the system's) when it is a name.
// Throws std::runtime_error when the name has no address.
adapter::Task<adapter::Socksaddr> resolveServer(adapter::Socksaddr server,
                                                adapter::DnsResolver* resolver);

// A datagram connection to `server` (with its address) through `dialer`.
adapter::Task<adapter::PacketConnPtr> serverSocket(adapter::Dialer& dialer,
                                                   const adapter::Socksaddr& server);

}  // namespace engine::transport
