// Hooks around every request of a client, run on the main loop in the order they were added:
// `onRequest` before the first attempt (it may change the request or fail it), `onResponse`
// after a success, `onError` after the final failure (it may answer a response instead).
// Retries happen between them, so an interceptor sees each request once.
#pragma once

#include "toolkit/async/future.h"
#include "toolkit/http/http_error.h"

namespace tk::http {

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual Future<Request> onRequest(Request request) { return makeValueFuture(std::move(request)); }
  virtual Future<Response> onResponse(Response response) {
    return makeValueFuture(std::move(response));
  }
  virtual Future<Response> onError(const HttpError& error) {
    return makeErrorFuture<Response>(std::make_exception_ptr(error));
  }
};

}  // namespace tk::http
