// The one error type of the HTTP client: what went wrong (kind), a message, the request as sent
// and, for a bad response, the response.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "toolkit/http/request.h"
#include "toolkit/http/response.h"

namespace tk::http {

enum class ErrorKind {
  connectionTimeout,
  sendTimeout,
  receiveTimeout,
  badCertificate,
  badResponse,  // a status the request did not accept, or no valid HTTP response at all
  cancelled,
  connectionError,
  unknown,
};

const char* errorKindName(ErrorKind kind);

class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, std::string message, Request request,
            std::optional<Response> response = std::nullopt, bool decodeError = false)
      : std::runtime_error(std::move(message)),
        kind_(kind),
        request_(std::move(request)),
        response_(std::move(response)),
        decodeError_(decodeError) {}

  ErrorKind kind() const { return kind_; }
  const Request& request() const { return request_; }
  const std::optional<Response>& response() const { return response_; }
  // The body could not be decoded as asked (for example invalid JSON).
  bool isDecodeError() const { return decodeError_; }
  // The body was longer than the request's maxBodySize; sending again would only repeat that.
  bool isBodyTooLarge() const { return bodyTooLarge_; }
  // The error of a body over `limit` bytes: a bad response with the status and headers seen.
  static HttpError bodyTooLarge(Request request, std::optional<Response> response,
                                std::size_t limit);
  // The attempt outlived the request's total time-out; sending again would only wait as long.
  bool isDeadlineExceeded() const { return deadlineExceeded_; }
  // The error of an attempt stopped at its total time-out of `limit`.
  static HttpError deadlineExceeded(Request request, Duration limit);

 private:
  ErrorKind kind_;
  Request request_;
  std::optional<Response> response_;
  bool decodeError_;
  bool bodyTooLarge_ = false;
  bool deadlineExceeded_ = false;
};

}  // namespace tk::http
