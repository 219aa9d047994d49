// When and how often a failed request is sent again.
#pragma once

#include <functional>
#include <vector>

#include "toolkit/async/clock.h"
#include "toolkit/http/http_error.h"

namespace tk::http {

// Statuses that usually mean "try again later".
bool isRetryableStatus(int status);

// Retries a response with a retryable status, a bad response without a status, and every other
// failure except a cancelled request and a body that could not be decoded.
bool defaultRetryIf(const HttpError& error);

struct RetryOptions {
  int retries = 0;
  // The wait before the n-th retry is the n-th entry, or the last one when the list is shorter.
  std::vector<Duration> delays{};
  std::function<bool(const HttpError&)> retryIf = defaultRetryIf;

  Duration delayBefore(int retry) const {
    if (delays.empty()) return Duration(0);
    const auto i = static_cast<std::size_t>(retry - 1);
    return i < delays.size() ? delays[i] : delays.back();
  }
};

}  // namespace tk::http
