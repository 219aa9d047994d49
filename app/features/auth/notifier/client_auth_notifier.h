// The service account's session for the whole app: sign-in (with a compatibility version when the
// server refuses the app's), the keep-alive chain (at once after sign-in or restore, then every
// 900 s, 30 s after a temporary failure; one pending one-shot timer at most), sign-out, the end of
// a session the server refused, and the remembered credentials.
//
// A session is one session cookie, held here and persisted with the user in the preferences (the
// cookie and the remembered password are secret keys, so they live in the secret store, never in
// the preferences file), and the account's subscription profile (ClientProfileSync). Every way a
// session ends drops the cookie, deletes that profile and clears the persisted session (what a
// full disk keeps is told and removed again at the next start); the
// cookie is the session's identity, so a late answer for an older cookie changes nothing.
//
// Main loop thread only. Everything passed in must outlive the notifier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/features/auth/data/client_auth_repository.h"
#include "app/features/auth/notifier/client_auth_state.h"
#include "app/features/auth/notifier/client_profile_sync.h"
#include "app/features/auth/notifier/session_connection.h"
#include "app/features/profile/data/profile_account.h"
#include "app/features/window/data/window_ports.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/stream.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/http/http_error.h"

namespace app::features::auth {

inline constexpr char kSessionCookieKey[] = "client_session_cookie";
inline constexpr char kSessionUserIdKey[] = "client_session_user_id";
inline constexpr char kSessionUserEmailKey[] = "client_session_user_email";
inline constexpr char kSessionSubscribeUrlKey[] = "client_session_subscribe_url";
inline constexpr char kSessionRegDateKey[] = "client_session_user_reg_date";
inline constexpr char kSessionPlanActivatedKey[] = "client_session_user_tabp_activated";
inline constexpr char kSessionInviteUrlKey[] = "client_session_invite_url";
inline constexpr char kRememberKey[] = "client_login_remember";
inline constexpr char kRememberEmailKey[] = "client_login_email";
inline constexpr char kRememberPasswordKey[] = "client_login_password";
inline constexpr char kAutoClearCacheOnExitKey[] = "auto_clear_cache_on_exit";

inline constexpr tk::Duration kKeepAliveInterval = std::chrono::seconds(900);
inline constexpr tk::Duration kKeepAliveRetry = std::chrono::seconds(30);
// How long quitting waits for the sign-out request: offline, its time-outs and retries would
// otherwise hold the quit for minutes. The local clean-up runs whatever the request did.
inline constexpr tk::Duration kAppCloseLogoutLimit = std::chrono::seconds(3);

// The cookie's "api_" pairs joined by "; "; the whole text trimmed when none survives.
std::optional<std::string> normalizeSessionCookie(const std::optional<std::string>& cookie);
// The versions sign-in tries: the app's (before "+", at most 15 characters, "unknown" when
// empty), then, for "a.b.c" with c above 0, "a.b.0".
std::vector<std::string> buildLoginVersionCandidates(const std::string& version);
// Whether a refused request means the server ended the session.
bool shouldInvalidateSession(const tk::http::HttpError& error);
// The text shown for a sign-in call that failed.
std::string mapLoginError(const ClientAuthFailure& failure,
                          const core::localization::Translations& t);

struct ClientAuthServices {
  std::shared_ptr<ClientAuthRepository> repository;
  core::preferences::Store* store = nullptr;
  ClientProfileSync* profiles = nullptr;
  SessionConnection* connection = nullptr;              // none: no connection to abort
  core::localization::TranslationsSource translations;  // the language in use at each message
  std::function<std::string()> appVersion;
  tk::Clock* clock = &tk::Clock::system();
};

class ClientAuthNotifier final : public core::logger::AppLogger,
                                 public window::AppCloseHandler,
                                 public profile::ProfileAccount {
 public:
  // Builds the state at start: the remembered credentials and a persisted session, which is
  // restored signed in with a keep-alive at once.
  explicit ClientAuthNotifier(ClientAuthServices services);
  ~ClientAuthNotifier() override;

  const ClientAuthState& state() const { return state_; }
  // Every new state, the current one first.
  tk::Stream<ClientAuthState> changes() const { return changes_.stream(); }
  const std::optional<std::string>& sessionCookie() const { return sessionCookie_; }
  // Completes once the start has removed what an unfinished sign-out left stored (the account's
  // profile with its link, the session's record), at once when nothing was left; what connects
  // waits for it. A removal that fails again is logged, and tried again at the next start.
  tk::Future<void> leftoversRemoved() const { return leftoversRemoved_; }

  tk::Future<void> login(std::string email, std::string password);
  tk::Future<void> logout(bool userTriggered = true);
  // Answers the failure of removing the account's profile, which is logged too.
  tk::Future<window::QuitStepOutcome> handleAppClose() override;

  // The profile pages' view of the account.
  bool accountSignedIn() const override { return state_.signedIn(); }
  tk::Subscription listenAccountSignedIn(std::function<void(bool)> changed) override {
    return changes().listen(
        [changed = std::move(changed)](const ClientAuthState& s) { changed(s.signedIn()); });
  }
  void signOutAccount() override { logout(true); }

  // Remembers (or forgets) the e-mail and password. The desktop's secret service may take long
  // to keep the password (a prompt); the call does not wait. When it refuses the password, or
  // has not answered within `kSecretStoreWait` while no prompt of it is open (the user is
  // looking at an open one: the wait lasts as long as it does), nothing stays remembered:
  // "Remember me" unticks and the window says why in the user's words (the service's own text
  // goes to the log).
  void updateRememberMe(const std::string& email, const std::string& password, bool remember);
  // The secret store opened after the notifier was built (the desktop's service was prompting,
  // or slow): the remembered password goes into the state and a persisted session is restored
  // as at the start, as far as they could not be read then and the user has not gone on since.
  void secretsOpened();
  tk::Future<bool> ensureSessionActive();
  tk::Future<void> invalidateSessionFromExternal(std::optional<std::string> message);

  bool keepAliveTimerPending() const { return keepAliveTimer_.active(); }
  // Keep-alive requests whose answers are still to come.
  int keepAlivesInFlight() const { return inFlight_; }

 private:
  void setState(ClientAuthState next);
  void restorePersistedSession();
  ClientAuthFuture<ClientAuthLoginResponse> loginWithVersionFallback(const std::string& email,
                                                                     const std::string& password);
  // Why a sign-in failed, by the step that failed (defined with the notifier's code).
  struct LoginFailure;
  // The text the user sees for `failure`, logged as the step's failure is.
  std::string loginFailureMessage(const LoginFailure& failure);
  // Ends a failed sign-in with `message`: the session's clean-up, the state and the toast.
  tk::Future<void> failLogin(std::string message, std::optional<std::string> link);
  void scheduleKeepAlive();
  void startKeepAliveTimer(tk::Duration after);
  void scheduleKeepAliveRetry();
  tk::Future<void> sendKeepAlive(bool fromTimer);
  // The refreshed cookie and plan time of a keep-alive answer taken into the state.
  void acceptKeepAlive(const KeepAliveResponse& answer);
  std::string sessionEndMessage(const tk::http::HttpError& error) const;
  tk::Future<void> handleSessionExpired(std::string message);
  void persistSession(const std::optional<std::string>& cookie,
                      const std::optional<std::string>& link, const ClientUser& user);
  // Writes the session's keys, all or none: on a refused write the keys written before it get
  // their old values back. Answers why the file refused it (nothing when all were written, or the
  // secret store refused the cookie).
  std::optional<std::string> writeSession(const std::string& normalized,
                                          const std::optional<std::string>& link,
                                          const ClientUser& user);
  // Removes the persisted session (all of it, or all but the subscription link); answers the
  // store's reason when a key stayed.
  std::optional<std::string> clearPersistedSession(bool keepLink = false);
  // Deletes the account's profile and the persisted session; what stays is told to the user and
  // removed again at the next start. Answers the profile deletion's outcome.
  tk::Future<profile::ProfileResult<tk::Unit>> removeSessionData(std::optional<std::string> link);
  // The account's profile a session without a record left, unless a sign-in started meanwhile.
  tk::Future<profile::ProfileResult<tk::Unit>> removeLeftAccountProfile();
  // Whether session keys are stored without the cookie: a sign-out left them.
  // Whether the preferences hold any of the session's record but its cookie: a session is only
  // restored from it, and a sign-out leaves it when the disk refuses its removal.
  bool hasSessionRecord() const;
  // Runs a step that touches the desktop's secret store; its failure is logged, not raised.
  // Answers whether the step ran through.
  bool guardSecrets(const char* what, const std::function<void()>& step);
  void clearRememberedCredentials();
  // The password could not be kept: forgets what was remembered and tells the user why.
  // Waits for the secret service's answer to the remember-me choice `choice`.
  void awaitKeptPassword(tk::Future<std::string> answer, int choice);
  // `told` for the window, `why` for the log.
  void forgetUnkeptPassword(const std::string& told, const std::string& why);
  tk::Future<void> abortConnection();
  // Signs out; answers the failure of removing the account's profile, logged.
  tk::Future<profile::ProfileResult<tk::Unit>> signOut(bool userTriggered);
  // Removes the account's profile; a failure is logged and answered.
  tk::Future<profile::ProfileResult<tk::Unit>> deleteClientProfile(std::optional<std::string> link);

  ClientAuthServices s_;
  ClientAuthState state_;
  mutable tk::StreamController<ClientAuthState> changes_{{.replayLast = true}};
  tk::Timer keepAliveTimer_;
  std::optional<std::string> sessionCookie_;
  bool appCloseHandled_ = false;
  bool restoreKeepAliveStarted_ = false;
  int inFlight_ = 0;
  int rememberChoice_ = 0;
  // Whether the start read the remembered password and the persisted session (the secret store
  // may have been closed then).
  bool passwordRead_ = true;
  bool sessionRead_ = false;
  tk::Future<void> leftoversRemoved_ = tk::makeReadyFuture();
  tk::TaskScope scope_;  // last: it goes first
};

}  // namespace app::features::auth
