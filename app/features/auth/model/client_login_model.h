// The rules of the sign-in screen that need no widget: what a submit sends (or that it sends
// nothing), the registration date's form, and what the screen shows for the session's state:
// the last attempt's error, whether a sign-in runs (the buttons wait, the spinner turns), and for
// a signed-in user the face with who, which subscription and since when.
#pragma once

#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/features/auth/notifier/client_auth_state.h"

namespace app::features::auth {

struct LoginForm {
  std::string email;     // trimmed
  std::string password;  // as typed
};
// The form to send, or none when a field is empty (the e-mail after trimming).
std::optional<LoginForm> validateLoginForm(const std::string& email, const std::string& password);

// "Mar 1, 2024": the abbreviated month-day-year form of a registration date, in local time.
std::string formatRegisteredAt(Time at);

struct LoginView {
  std::optional<std::string> error;  // shown under the form when the last attempt left one
  bool busy = false;
  bool signedIn = false;  // the signed-in face instead of the form
  std::string signedInAs;
  std::string subscription;
  std::optional<std::string> registered;  // "<label>: <date>", when the date is known
};
LoginView loginView(const ClientAuthState& state, const core::localization::Translations& t,
                    const std::string& profileName);

}  // namespace app::features::auth
