// The "http" transport. Over TLS each connection is one HTTP/2 request (method PUT unless
// configured, the configured path, a host picked at random from the list) whose request body
// carries the client's bytes and whose response body carries the server's; the server must
// answer 200. Without TLS it is plain HTTP/1.1: the client writes one request head (method GET
// unless configured, the path, Host, the configured headers), the server answers with a 200
// response head, and past the two heads the connection carries raw bytes both ways.
#pragma once

#include <string_view>

#include "engine/adapter/stream.h"
#include "engine/transport/http2/h2_session.h"
#include "engine/transport/stack/transport_settings.h"

namespace engine::transport {

// The request of one connection; `defaultHost` (the TLS server name or the server's address)
// is the authority when neither the host list nor a "Host" header names one, and
// `defaultMethod` the method when none is configured. Throws std::invalid_argument for a
// method, path, host or header no request can carry.
H2Request httpTransportRequest(const TransportSettings& settings, const std::string& defaultHost,
                               std::string_view defaultMethod = "PUT");

// Over TLS: HTTP/2.
adapter::Task<adapter::StreamPtr> httpTransport(adapter::StreamPtr inner,
                                                const TransportSettings& settings,
                                                const std::string& defaultHost);

// Without TLS: HTTP/1.1. The request head is written at once; the response head is read and
// checked on the first read, since a server may hold it back until it has bytes to send. A
// server that answers anything but 200 fails that read with "http transport: ...".
adapter::Task<adapter::StreamPtr> plainHttpTransport(adapter::StreamPtr inner,
                                                     const TransportSettings& settings,
                                                     const std::string& defaultHost);

}  // namespace engine::transport
