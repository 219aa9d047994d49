/*
 * Turns the typed form and the session state into plain values for the sign-in screen, holding no
 * state of its own. validateLoginForm decides whether there is anything to send, and loginView
 * fills texts and flags, with formatRegisteredAt for the date.
 */
#include "app/features/auth/model/client_login_model.h"

#include <ctime>

#include "base/text.h"

namespace app::features::auth {

std::optional<LoginForm> validateLoginForm(const std::string& email, const std::string& password) {
  LoginForm f{std::string(base::trim(email)), password};
  if (f.email.empty() || f.password.empty()) return std::nullopt;
  return f;
}

std::string formatRegisteredAt(Time at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  // `%-d` leaves the day unpadded: "Mar 1, 2024" and not "Mar 01, 2024".
  std::strftime(buf, sizeof buf, "%b %-d, %Y", &local);
  return buf;
}

LoginView loginView(const ClientAuthState& state, const core::localization::Translations& t,
                    const std::string& profileName) {
  LoginView view;
  if (state.errorMessage && !state.errorMessage->empty()) view.error = state.errorMessage;
  view.busy = state.isProcessing;
  view.signedIn = state.signedIn();
  // Filled for a signed-out state too, with an empty e-mail; signedIn tells whether it applies.
  view.signedInAs = t.client().loggedInAs(state.user ? state.user->email : "");
  view.subscription = t.client().subscriptionName(profileName);
  if (state.user && state.user->registeredAt) {
    view.registered =
        t.client().registeredAtLabel() + ": " + formatRegisteredAt(*state.user->registeredAt);
  }
  return view;
}

}  // namespace app::features::auth
