// The shared start of the "grpc" transport and of the "http" transport over TLS: an HTTP/2
// session on the connection and its single request stream. Over TLS the server must have chosen
// "h2" by ALPN (or nothing, when it speaks HTTP/2 by prior knowledge); without TLS (gRPC) the
// session starts in clear text (h2c).
#pragma once

#include "engine/transport/http2/h2_session.h"
#include "engine/transport/stack/transport_settings.h"

namespace engine::transport {

// The keep-alive of the transport's idle_timeout and ping_timeout (a zero ping time-out takes
// the default of 15 s).
H2KeepAlive keepAliveOf(const TransportSettings& settings);

// Fills in the scheme from the connection and opens the request; closing the returned stream
// closes the connection. Throws std::runtime_error "http2: ..." when the server chose another
// protocol by ALPN.
adapter::Task<std::unique_ptr<H2Stream>> openTransportStream(adapter::StreamPtr inner,
                                                             H2Request request,
                                                             H2KeepAlive keepAlive);

}  // namespace engine::transport
