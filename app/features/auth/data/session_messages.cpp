#include "app/features/auth/data/session_messages.h"

#include <array>
#include <string_view>

#include "app/core/http_client/client_api_errors.h"
#include "app/features/auth/data/client_api_envelope.h"
#include "base/text.h"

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
  auto code = std::string(base::trim(*message));
  if (code.empty()) return false;
  for (auto c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

bool revealsInvalidSession(const tk::http::HttpError& error) {
  std::string message = core::http_client::clientApiErrorMessage(error);
  if (message == "client.ipLimitReached") return false;
  if (auto& r = error.response(); r && (r->status == 401 || r->status == 403)) return true;
  return isSessionInvalidMessage(message);
}

}  // namespace app::features::auth
