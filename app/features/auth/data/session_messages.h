// The server's message codes that end a signed-in session. The account session, the account data
// and the store data all use this one set to decide whether a refused request means "signed out".
#pragma once

#include <optional>
#include <string>

#include "toolkit/http/http_error.h"

namespace app::features::auth {

// True when the trimmed text is one of the session-ending codes (compared case-sensitively).
// "client.ipLimitReached" is never one of them.
bool isSessionInvalidMessage(const std::optional<std::string>& message);

// Whether a refused request of the account or store data shows the session is over: its server
// message (the body's "msg", else the error's text) is not "client.ipLimitReached", and either
// its status is 401 or 403 or the message is a session-ending code.
bool revealsInvalidSession(const tk::http::HttpError& error);

}  // namespace app::features::auth
