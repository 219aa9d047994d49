// The HTTP exchange of DNS over HTTPS: one POST of "application/dns-message" on a stream that is
// already secured, and its answer body. HTTP/1.1 lives here: the connection is kept open for the
// next query when the answer allows it. HTTP/2 (doh_http2.h) is chosen by the protocol the TLS
// handshake agreed on.
#pragma once

#include <map>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"

namespace engine::dns {

struct DohRequest {
  std::string host;                            // the Host header
  std::string path;                            // "/dns-query"
  std::map<std::string, std::string> headers;  // extra headers; unsafe names or values are left out
  std::string body;                            // the query in wire form
};

// Largest answer body accepted: a DNS message never exceeds it.
inline constexpr std::size_t kMaxDohAnswer = 65535;

struct DohHttp1Answer {
  std::string body;
  bool keepsConnection = false;  // the connection may carry the next query
};

// Sends `request` on a kept-alive connection and reads the answer through `reader`, the
// connection's own reader (bytes it read ahead belong to the next answer). Returns the body of a
// 200 reply. Throws std::runtime_error for another status, a malformed head, or a body over
// kMaxDohAnswer. `answered` becomes true once the first byte of the answer arrived: a failure
// before that on a reused connection means the server had closed it meanwhile.
adapter::Task<DohHttp1Answer> dohExchangeHttp1(adapter::Stream& stream,
                                               adapter::StreamReader& reader,
                                               const DohRequest& request, bool& answered);

}  // namespace engine::dns
