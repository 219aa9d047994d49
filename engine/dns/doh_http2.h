// The HTTP/2 form of the DNS-over-HTTPS exchange (doh_http1.h has the request's fields): one
// POST stream on a session of its own over a stream whose TLS handshake agreed on "h2".
#pragma once

#include <string>

#include "engine/adapter/stream.h"
#include "engine/dns/doh_http1.h"

namespace engine::dns {

// Takes `stream` over and returns the answer body of a 200 reply. Throws std::runtime_error for
// another status, a failed session or a body over kMaxDohAnswer.
adapter::Task<std::string> dohExchangeHttp2(adapter::StreamPtr stream, const DohRequest& request);

}  // namespace engine::dns
