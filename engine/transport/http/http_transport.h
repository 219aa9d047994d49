// The "http" transport: each connection is one HTTP/2 request (method PUT unless configured, the
// configured path, a host picked at random from the list) whose request body carries the
// client's bytes and whose response body carries the server's. The server must answer 200.
#pragma once

#include "engine/adapter/stream.h"
#include "engine/transport/http2/h2_session.h"
#include "engine/transport/stack/transport_settings.h"

namespace engine::transport {

// The request of one connection; `defaultHost` (the TLS server name or the server's address)
// is the authority when the host list is empty. Throws std::invalid_argument for a method,
// path, host or header no request can carry.
H2Request httpTransportRequest(const TransportSettings& settings, const std::string& defaultHost);

adapter::Task<adapter::StreamPtr> httpTransport(adapter::StreamPtr inner,
                                                const TransportSettings& settings,
                                                const std::string& defaultHost);

}  // namespace engine::transport
