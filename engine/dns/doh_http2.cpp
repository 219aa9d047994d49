/*
 * Carries one DNS query as a stream of a shared HTTP/2 session. The public function moves the work
 * to the session's executor, where the stream is opened, the query written, the write side ended,
 * and the status and body read. A deadline closes the stream if this takes too long, and the catch
 * block turns what went wrong into the failure kind the caller acts on.
 */
#include "engine/exec/coro_warnings.h"

#include "engine/dns/doh_http2.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/exec/async.h"

namespace engine::dns {

namespace asio = boost::asio;

namespace {

// The body is not part of this request: it is written to the stream after opening. Field names are
// lower-case, as HTTP/2 demands.
transport::H2Request requestOf(const DohRequest& rq) {
  transport::H2Request request;
  request.method = "POST";
  request.authority = rq.host;
  request.path = rq.path;
  request.headers = {{"content-type", "application/dns-message"},
                     {"accept", "application/dns-message"}};
  for (const auto& [name, value] : rq.headers) {
    // Header text that would change what the request says is left out, as over HTTP/1.1.
    try {
      transport::checkHeaderField(name, value);
    } catch (const std::invalid_argument&) {
      continue;
    }
    request.headers.emplace_back(name, value);
  }
  return request;
}

// Runs on the session's executor, which its reader and writer share with these calls.
adapter::Task<std::string> exchangeOnSession(std::shared_ptr<transport::H2Session> session,
                                             const DohRequest& rq,
                                             std::chrono::milliseconds timeout,
                                             DohStreamFailure& failure) {
  // Declared before the deadline, whose callback refers to it, so it is destroyed after the
  // deadline.
  std::unique_ptr<transport::H2Stream> exchange;
  try {
    exchange = session->open(requestOf(rq), false);
  } catch (const std::runtime_error&) {
    failure = DohStreamFailure::kRefused;  // the session ended before the request went out
    throw;
  }
  adapter::Deadline deadline(session->executor(), timeout, [&exchange] { exchange->close(); });
  std::string body;
  try {
    co_await exchange->writeAll(asio::buffer(rq.body));
    co_await exchange->shutdownWrite();
    co_await exchange->response();
    const int status = exchange->received().status;
    if (status != 200) throw std::runtime_error("HTTP status " + std::to_string(status));
    char buf[4096];
    for (;;) {
      std::size_t n = co_await exchange->readSome(asio::buffer(buf));
      if (n == 0) break;
      // Checked before appending, so the body never grows past the limit: with 65000 bytes held, a
      // read of 1000 throws.
      if (body.size() + n > kMaxDohAnswer) throw std::runtime_error("answer body too large");
      body.append(buf, n);
    }
  } catch (...) {
    if (exchange->refused()) failure = DohStreamFailure::kRefused;
    deadline.cancel();
    exchange->close();
    // Tested last, so a timeout wins over a refusal noted above, and the error caused by closing
    // the stream is reported as "timed out".
    if (deadline.expired()) {
      failure = DohStreamFailure::kTimedOut;
      throw std::runtime_error("timed out");
    }
    throw;
  }
  deadline.cancel();
  exchange->close();
  co_return body;
}

}  // namespace

adapter::Task<std::string> dohExchangeHttp2(std::shared_ptr<transport::H2Session> session,
                                            const DohRequest& rq, std::chrono::milliseconds timeout,
                                            DohStreamFailure& failure) {
  // Taken before the call below, which moves `session` away; arguments have no fixed order of
  // evaluation. `rq` and `failure` pass by reference, which holds because this coroutine stays
  // suspended until the inner one ends.
  auto ex = session->executor();
  std::string body = co_await asio::co_spawn(
      ex, exchangeOnSession(std::move(session), rq, timeout, failure), asio::use_awaitable);
  co_return body;
}

}  // namespace engine::dns
