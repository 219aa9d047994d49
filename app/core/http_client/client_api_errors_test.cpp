#include "app/core/http_client/client_api_errors.h"

#include <gtest/gtest.h>

namespace app::core::http_client {
namespace {

TEST(ClientApiErrors, EveryServerCodeHasItsText) {
  localization::Translations t;
  const std::pair<const char*, const char*> kTexts[] = {
      {"client.unauthorizedClient",
       "Client key verification failed. Please contact support or update the app."},
      {"client.serverError", "The server could not complete the request. Please try again later."},
      {"client.invalidCredentials", "Email or password is incorrect"},
      {"client.sessionVerificationRequired",
       "Your session could not be verified. Please sign in again. If this was unexpected, review "
       "your account security."},
      {"client.ipLimitReached",
       "The simultaneous online IP limit has been reached. Disconnect another device or network "
       "and try again."},
      {"client.networkChanged",
       "Your network exit IP has changed. You have been signed out to protect your account. Please "
       "sign in again. If this was unexpected, review your account security."},
      {"client.sessionExpired", "Session expired, please login again"},
      {"client.sessionInvalidTryAgain", "Failed to keep the session alive, please try again later"},
      {"client.sessionInvalidtryagain", "Failed to keep the session alive, please try again later"},
      {"client.sessionInvalid", "Session has expired, please login again"},
      {"client.sessionKickout", "Session has been invalidated, please login again"},
      {"client.accountDisabled", "Account has been disabled, please contact the administrator"},
      {"client.accoundBanned", "Account has been disabled, please contact the administrator"},
      {"client.loginRequired", "Please login before importing subscriptions."},
      {"client.subscribeFailed", "Failed to fetch subscription link"},
      {"client.unexpectedError", "Unexpected login error"},
      {"client.unsupportrequest", "Unsupported request"},
  };
  for (auto& [code, text] : kTexts) {
    EXPECT_EQ(localizeClientApiMessage(std::string(code), t), text) << code;
  }
  // Exact, untrimmed codes only.
  for (const char* other : {" client.sessionExpired", "client.", "product.apiError", ""}) {
    EXPECT_EQ(localizeClientApiMessage(std::string(other), t), std::nullopt) << other;
  }
  EXPECT_EQ(localizeClientApiMessage(std::nullopt, t), std::nullopt);
}

}  // namespace
}  // namespace app::core::http_client
