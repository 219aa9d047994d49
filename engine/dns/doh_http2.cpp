#include "engine/adapter/coro_warnings.h"

#include "engine/dns/doh_http2.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/transport/http2/h2_session.h"

namespace engine::dns {

namespace asio = boost::asio;

namespace {

// Runs on a strand of its own: the session's reader and writer share it with these calls.
adapter::Task<std::string> exchangeOnStrand(adapter::StreamPtr stream, DohRequest rq) {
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
  auto session = co_await transport::H2Session::start(std::move(stream));
  auto exchange = session->open(request, true);
  co_await exchange->writeAll(asio::buffer(rq.body));
  co_await exchange->shutdownWrite();
  co_await exchange->response();
  const int status = exchange->received().status;
  if (status != 200) {
    exchange->close();
    throw std::runtime_error("HTTP status " + std::to_string(status));
  }
  std::string body;
  char buf[4096];
  for (;;) {
    std::size_t n = co_await exchange->readSome(asio::buffer(buf));
    if (n == 0) break;
    if (body.size() + n > kMaxDohAnswer) {
      exchange->close();
      throw std::runtime_error("answer body too large");
    }
    body.append(buf, n);
  }
  exchange->close();
  co_return body;
}

}  // namespace

adapter::Task<std::string> dohExchangeHttp2(adapter::StreamPtr stream, const DohRequest& rq) {
  auto ex = co_await asio::this_coro::executor;
  std::string body = co_await asio::co_spawn(asio::make_strand(ex),
                                             exchangeOnStrand(std::move(stream), rq),
                                             asio::use_awaitable);
  co_return body;
}

}  // namespace engine::dns
