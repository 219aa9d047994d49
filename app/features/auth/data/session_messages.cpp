#include "app/features/auth/data/session_messages.h"

#include <array>
#include <string_view>

#include "app/features/auth/data/client_api_envelope.h"

namespace app::features::auth {

bool isSessionInvalidMessage(const std::optional<std::string>& message) {
  static constexpr std::array<std::string_view, 9> kCodes = {
      "client.networkChanged",         "client.sessionVerificationRequired",
      "client.sessionExpired",         "client.sessionInvalidtryagain",
      "client.sessionInvalidTryAgain", "client.sessionInvalid",
      "client.sessionKickout",         "client.loginRequired",
      "client.accoundBanned",
  };
  if (!message) return false;
  auto code = trimText(*message);
  if (code.empty()) return false;
  for (auto c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace app::features::auth
