// The HTTP exchange of DNS over HTTPS: one POST of "application/dns-message" on a stream that is
// already secured, and its answer body. HTTP/1.1 lives here; another HTTP version is one more
// function of the same shape, chosen by the protocol the TLS handshake agreed on.
#pragma once

#include <map>
#include <string>

#include "engine/adapter/stream.h"

namespace engine::dns {

struct DohRequest {
  std::string host;                            // the Host header
  std::string path;                            // "/dns-query"
  std::map<std::string, std::string> headers;  // extra headers; unsafe names or values are left out
  std::string body;                            // the query in wire form
};

// Largest answer body accepted: a DNS message never exceeds it.
inline constexpr std::size_t kMaxDohAnswer = 65535;

// Sends `request` with "Connection: close" and returns the answer body of a 200 reply. Throws
// std::runtime_error for another status, a malformed head, or a body over kMaxDohAnswer.
adapter::Task<std::string> dohExchangeHttp1(adapter::Stream& stream, const DohRequest& request);

}  // namespace engine::dns
