// The connection the QUIC-borne DNS transports ("quic", "h3") open to their server.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/async.h"
#include "engine/dns/transport.h"
#include "engine/transport/quic/quic_connection.h"

namespace engine::dns {

// Resolves the server's address (through the server's own resolver when it has one, else the
// system's), takes a packet socket from its dialer and opens a QUIC connection with the TLS rules
// of `tls`; `alpn` is offered when the TLS record names none. The handshake gets the server's
// timeout. Throws std::runtime_error when the name has no address or the handshake fails.
adapter::Task<std::shared_ptr<transport::QuicConnection>> connectQuicServer(const RemoteServer& s,
                                                                            TlsConfigPtr tls,
                                                                            std::string alpn);

}  // namespace engine::dns
