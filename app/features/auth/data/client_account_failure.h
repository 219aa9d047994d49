// The failures of the account page's requests, as values: the repository turns what its service
// or the picture cache raised into one of them, once, and the page's controllers branch on it.
// A fault of the program or a cancellation stays an exception.
#pragma once

#include <string>
#include <variant>

#include "toolkit/async/result.h"
#include "toolkit/http/http_error.h"

namespace app::features::auth {

// No session cookie was held, or a request showed the session is over (it has been ended).
struct ClientAccountAuthRequired {};
// The server refused the request in its envelope: its code, "client.apiError" without one.
struct ClientAccountApiRefused {
  std::string code;
};
// The request got no answer the page can read: no connection, a time-out, a refused status.
struct ClientAccountHttpFailure {
  tk::http::HttpError error;
};
// An answer that could not be read, or a picture cache that could not be written: the reason.
struct ClientAccountUnexpected {
  std::string what;
};

using ClientAccountFailure = std::variant<ClientAccountAuthRequired, ClientAccountApiRefused,
                                          ClientAccountHttpFailure, ClientAccountUnexpected>;

template <class T>
using ClientAccountResult = tk::Result<T, ClientAccountFailure>;
template <class T>
using ClientAccountFuture = tk::Future<ClientAccountResult<T>>;

}  // namespace app::features::auth
