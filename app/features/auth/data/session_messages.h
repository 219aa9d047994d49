// The server's message codes that end a signed-in session. The account session, the account data
// and the store data all use this one set to decide whether a refused request means "signed out".
#pragma once

#include <optional>
#include <string>

namespace app::features::auth {

// True when the trimmed text is one of the session-ending codes (compared case-sensitively).
// "client.ipLimitReached" is never one of them.
bool isSessionInvalidMessage(const std::optional<std::string>& message);

}  // namespace app::features::auth
