#include "toolkit/http/retry.h"

#include <algorithm>
#include <array>

namespace tk::http {

bool isRetryableStatus(int status) {
  static constexpr std::array kStatuses{408, 429, 440, 460, 499, 500, 502, 503, 504,
                                        520, 521, 522, 523, 524, 525, 527, 598, 599};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

bool defaultRetryIf(const HttpError& error) {
  if (error.kind() == ErrorKind::cancelled || error.isDecodeError()) return false;
  if (error.kind() == ErrorKind::badResponse && error.response()) {
    return isRetryableStatus(error.response()->status);
  }
  return true;
}

HttpError HttpError::bodyTooLarge(Request request, std::optional<Response> response,
                                  std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string size = limit % kMiB == 0 && limit > 0 ? std::to_string(limit / kMiB) + " MiB"
                                                          : std::to_string(limit) + " bytes";
  HttpError error(ErrorKind::badResponse, "the response body is larger than " + size,
                  std::move(request), std::move(response));
  error.bodyTooLarge_ = true;
  return error;
}

HttpError HttpError::deadlineExceeded(Request request, Duration limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  const std::string span =
      seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(limit.count()) + " ms";
  HttpError error(ErrorKind::receiveTimeout,
                  "the transfer did not finish within " + span + " and was stopped",
                  std::move(request));
  error.deadlineExceeded_ = true;
  return error;
}

const char* errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connectionTimeout:
      return "connection timeout";
    case ErrorKind::sendTimeout:
      return "send timeout";
    case ErrorKind::receiveTimeout:
      return "receive timeout";
    case ErrorKind::badCertificate:
      return "bad certificate";
    case ErrorKind::badResponse:
      return "bad response";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::connectionError:
      return "connection error";
    case ErrorKind::unknown:
      break;
  }
  return "unknown";
}

}  // namespace tk::http
