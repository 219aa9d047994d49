// The HTTP/2 form of the DNS-over-HTTPS exchange (doh_http1.h has the request's fields): one
// POST stream on a session that other queries to the same server share.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/dns/doh_http1.h"
#include "engine/transport/http2/h2_session.h"

namespace engine::dns {

// How an exchange that threw ended, for the caller deciding what to do with the session.
enum class DohStreamFailure {
  kOther,
  kRefused,   // the server refused the stream before processing it: it may be sent again
  kTimedOut,  // no answer within the time-out: the session may be dead
};

// Runs the exchange on the session's executor and returns the answer body of a 200 reply. Throws
// std::runtime_error for another status, a failed session or stream, a body over kMaxDohAnswer,
// or "timed out" when `timeout` passes first (only this stream is given up then, the session
// goes on); `failure` then says which.
adapter::Task<std::string> dohExchangeHttp2(std::shared_ptr<transport::H2Session> session,
                                            const DohRequest& request,
                                            std::chrono::milliseconds timeout,
                                            DohStreamFailure& failure);

}  // namespace engine::dns
