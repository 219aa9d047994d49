// The failures of the session's calls, as values: the repository turns what the service or the
// device identity raised into one of them, once, and the account notifier branches on it. A fault
// of the program or a cancellation stays an exception.
#pragma once

#include <exception>
#include <string>
#include <variant>

#include "toolkit/async/result.h"
#include "toolkit/http/http_error.h"

namespace app::features::auth {

// The service refused the call or could not be reached; envelope failures and missing fields
// are bad responses of their own.
struct ClientAuthHttpFailure {
  tk::http::HttpError error;
};
// The device identity could not be kept (a full disk, say): the text naming the store's reason.
struct ClientDeviceIdFailure {
  std::string message;
};
// Anything else the call raised: its text.
struct ClientAuthUnexpected {
  std::string what;
};

using ClientAuthFailure =
    std::variant<ClientAuthHttpFailure, ClientDeviceIdFailure, ClientAuthUnexpected>;

template <class T>
using ClientAuthResult = tk::Result<T, ClientAuthFailure>;
template <class T>
using ClientAuthFuture = tk::Future<ClientAuthResult<T>>;

// The failure for the logger, which records an error by its text: the error it was made of.
std::exception_ptr loggedError(const ClientAuthFailure& failure);

}  // namespace app::features::auth
