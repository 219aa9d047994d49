// What came back: status, headers, body (text, and JSON when asked for and the body is JSON).
// A download's body is in its file, not here.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "toolkit/http/request.h"

namespace tk::http {

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};
  std::optional<nlohmann::json> json{};
  std::string effectiveUrl{};  // after redirects
};

// Status predicates for `validateStatus` and for callers.
inline bool isSuccessful(int status) { return status >= 200 && status < 300; }
inline bool isRedirect(int status) { return status >= 300 && status < 400; }
inline bool isClientError(int status) { return status >= 400 && status < 500; }
inline bool isServerError(int status) { return status >= 500 && status < 600; }
inline bool anyStatus(int) { return true; }

}  // namespace tk::http
