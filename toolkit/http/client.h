// An HTTP client over libcurl.
//
// Requests run on worker threads; their outcomes, interceptors, retries and time-outs are handled
// on the main loop, and the returned future completes there. Only http and https are spoken, also
// across redirects. Proxies from the environment are ignored unless a route asks for them.
//
// Time-outs run on the client's clock: the connect time-out covers reaching the server (through
// the proxy, if any); the send time-out is the longest pause while the body is uploaded; the
// receive time-out is the longest pause while waiting for and reading the response. Those three
// measure pauses only: the total time-out is the deadline of a whole attempt, so a server that
// trickles its body still ends (a receive time-out, `isDeadlineExceeded`, never retried). A failure
// after all retries reaches the caller as an HttpError. The clock must outlive the client; once
// the client is destroyed nothing of it uses the clock again, though transfers it cancelled may
// still be winding down on its workers.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "toolkit/async/future.h"
#include "toolkit/http/http_error.h"
#include "toolkit/http/interceptor.h"
#include "toolkit/http/request.h"
#include "toolkit/http/response.h"
#include "toolkit/http/retry.h"

namespace tk::http {

struct BaseOptions {
  std::string baseUrl{};       // prefixed to relative request URLs
  Headers headers{};           // sent with every request unless the request sets the same field
  Duration connectTimeout{0};  // zero: no time-out
  Duration sendTimeout{0};
  Duration receiveTimeout{0};
  Duration totalTimeout{0};  // zero: an attempt may take as long as bytes keep moving
  ResponseType responseType = ResponseType::json;  // json: decoded when the body says it is JSON
  std::function<bool(int status)> validateStatus = isSuccessful;
  // The routes for a request, asked afresh for every request; unset: direct.
  std::function<ProxyRule(const Request&)> proxy{};
  RetryOptions retry{};
  int maxRedirects = 5;
};

class Client {
 public:
  explicit Client(BaseOptions base = {}, Clock& clock = Clock::system(), std::size_t workers = 4);
  // Cancels the requests in flight, also those waiting to retry (their futures fail with
  // `cancelled`).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  BaseOptions& base();
  void addInterceptor(std::shared_ptr<Interceptor> interceptor);

  Future<Response> send(Request request);
  // `options` supplies everything but the method, URL and body.
  Future<Response> get(std::string url, Request options = {});
  Future<Response> post(std::string url, std::string body, Request options = {});
  Future<Response> del(std::string url, Request options = {});
  // Writes the body to `target` (replacing it only once the whole body arrived with a valid
  // status); the response's body stays empty.
  Future<Response> download(std::string url, std::filesystem::path target, Request options = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tk::http
