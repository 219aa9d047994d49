/*
 * Signs a user in to the service account, keeps the session alive with timed requests, and ends it
 * on a sign-out, a server refusal or the closing of the app. sessionCookie_ marks a live session:
 * the ending paths clear it before they wait for server, connection or disk, and a keep-alive
 * answer that returns to a different cookie is dropped. failLogin, handleSessionExpired and
 * signOut all meet in removeSessionData, which deletes the profile and then the stored record. If
 * the disk refuses part of that, what stays behind makes the next start try again.
 */
#include "app/features/auth/notifier/client_auth_notifier.h"

#include <ctime>
#include <regex>
#include <string_view>
#include <vector>

#include "app/core/http_client/client_api_errors.h"
#include "app/core/notification/user_messages.h"
#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/auth/data/client_auth_wire.h"
#include "app/features/auth/data/client_device_id.h"
#include "app/features/auth/data/session_messages.h"
#include "base/text.h"
#include "toolkit/prefs/secret_store.h"

namespace app::features::auth {
namespace {

using core::http_client::clientApiErrorMessage;
using core::http_client::localizeClientApiMessage;
using tk::http::ErrorKind;
using tk::http::HttpError;
using Change = ClientAuthState::Change;

// The JSON object body of a refused request, or null.
nlohmann::json errorBody(const HttpError& e) {
  // An error without a response gives JSON null, and so does a body that is not an object. Callers
  // can then look for a member without telling these cases apart.
  if (!e.response()) return nullptr;
  auto body = responseJson(*e.response());
  return body.is_object() ? body : nlohmann::json();
}

// A message with the reason below it, when there is one.
std::string withReason(std::string message, const std::string& reason) {
  return reason.empty() ? message : message + "\n" + reason;
}

// Why an unexpected failure of the profile's download or storage happened (a full disk, say),
// or nothing for any other failure.
std::string unexpectedProfileReason(const profile::ProfileFailurePtr& failure) {
  const auto* unexpected = dynamic_cast<const core::model::UnexpectedFailure*>(failure.get());
  if (unexpected == nullptr || !unexpected->error()) return {};
  return core::logger::describeError(unexpected->error());
}

std::string bodyMsg(const HttpError& e) {
  return std::string(base::trim(memberText(errorBody(e), "msg").value_or("")));
}

// The code may stand in the error's own text or in the body's `msg`, so both are compared.
// client.serverError counts as a rejection as well, which makes loginWithVersionFallback try its
// next candidate. A failure that is not an HTTP one says nothing about the version.
bool isVersionRejected(const ClientAuthFailure& failure) {
  const auto* http = std::get_if<ClientAuthHttpFailure>(&failure);
  if (http == nullptr) return false;
  for (const auto& m : {std::string(base::trim(http->error.what())), bodyMsg(http->error)}) {
    if (m == "client.unsupportrequest" || m == "client.serverError") return true;
  }
  return false;
}

std::string detailOf(const HttpError& e) {
  return std::string("type=") + tk::http::errorKindName(e.kind()) +
         ", status=" + (e.response() ? std::to_string(e.response()->status) : "n/a") +
         ", message=" + e.what();
}

// "2024-03-01T08:00:00.000Z": the instant in UTC with milliseconds.
std::string isoText(Time t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for instants before 1970 too. For -1 ms this gives (-1 - 999) / 1000 = -1 second,
  // and the remainder below becomes 999, so the text ends in 23:59:59.999Z. Plain division would
  // give second 0 and a time one second late.
  std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%03lldZ",
                static_cast<long long>(((ms % 1000) + 1000) % 1000));
  return buf;
}

}  // namespace

// Keeps the `name=value` parts whose name starts with api_ and drops the rest: "api_a=1; Path=/;
// api_b=2" becomes "api_a=1; api_b=2". When no part qualifies, the trimmed text is returned whole,
// and blank text counts as no cookie. A normalized cookie comes through unchanged, so normalizing
// it again in persistSession does no harm.
std::optional<std::string> normalizeSessionCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  std::string out;
  std::size_t at = 0;
  // With `<=` the empty piece after a final semicolon is still looked at and skipped. `at` then
  // becomes size + 1 and the loop ends before substr could throw for a start beyond the end.
  while (at <= cookie->size()) {
    auto end = cookie->find(';', at);
    if (end == std::string::npos) end = cookie->size();
    std::string part(base::trim(cookie->substr(at, end - at)));
    auto eq = part.find('=');
    if (!part.empty() && eq != std::string::npos && eq > 0 &&
        base::trim(part.substr(0, eq)).rfind("api_", 0) == 0) {
      if (!out.empty()) out += "; ";
      out += part;
    }
    at = end + 1;
  }
  if (!out.empty()) return out;
  std::string whole(base::trim(*cookie));
  if (whole.empty()) return std::nullopt;
  return whole;
}

// Lists the version to send first and, for a plain three-number version, a fallback with the last
// number set to 0. "2.5.3+41" loses its build part and gives "2.5.3" and "2.5.0"; "2.5.0" and
// "2.5.3-beta" give only themselves. Blank input becomes "unknown". The list has at least one
// entry, which the login loop relies on.
std::vector<std::string> buildLoginVersionCandidates(const std::string& version) {
  std::string v(base::trim(version));
  if (v.empty()) {
    v = "unknown";
  } else {
    v = v.substr(0, v.find('+'));
    if (v.size() > 15) v.resize(15);
  }
  std::vector<std::string> out{v};
  static const std::regex kTriple(R"(^(\d+)\.(\d+)\.(\d+)$)");
  std::smatch m;
  if (std::regex_match(v, m, kTriple)) {
    // Compared as text, so a long run of digits cannot overflow an integer, and "00" counts as
    // zero.
    bool aboveZero = m[3].str().find_first_not_of('0') != std::string::npos;
    if (aboveZero) out.push_back(m[1].str() + "." + m[2].str() + ".0");
  }
  return out;
}

bool shouldInvalidateSession(const HttpError& error) {
  // Has to come before the status check: an IP limit answered with 401 or 403 would otherwise sign
  // the user out.
  if (clientApiErrorMessage(error) == "client.ipLimitReached") return false;
  if (error.response() && (error.response()->status == 401 || error.response()->status == 403)) {
    return true;
  }
  // With other statuses the session can still be reported as ended, in the error's text or in the
  // body's `msg`.
  if (isSessionInvalidMessage(std::string(base::trim(error.what())))) return true;
  return isSessionInvalidMessage(bodyMsg(error));
}

// Picks one text for the user, the most specific first: transport problems by their kind, then
// known server codes, then the status. A failure that is not an HTTP one gets the general text at
// the end.
std::string mapLoginError(const ClientAuthFailure& failure,
                          const core::localization::Translations& t) {
  if (const auto* http = std::get_if<ClientAuthHttpFailure>(&failure)) {
    const HttpError& e = http->error;
    switch (e.kind()) {
      case ErrorKind::connectionTimeout:
      case ErrorKind::sendTimeout:
      case ErrorKind::receiveTimeout:
        return t.failure().connection().timeout();
      case ErrorKind::badCertificate:
        return t.failure().connection().badCertificate();
      case ErrorKind::connectionError:
        return t.failure().connection().connectionError();
      default:
        break;
    }
    std::string message = clientApiErrorMessage(e);
    int status = e.response() ? e.response()->status : 0;
    // The order matters from here on. A known code is translated whatever the status. An unknown
    // message such as "Name taken" is shown as the server wrote it when it comes with status 400
    // and a JSON object; with 401 the session text is shown in its place.
    if (auto text = localizeClientApiMessage(message, t)) return *text;
    if (!message.empty() && status == 400 && errorBody(e).is_object()) return message;
    if (status == 401) return t.client().sessionExpired();
    if (e.kind() == ErrorKind::badResponse) return t.failure().connection().badResponse();
    if (!message.empty()) return message;
  }
  return t.client().unexpectedError();
}

namespace {

// Completes when `removal` has, whatever its outcome: the removal logs its own failure.
tk::Future<void> settled(const tk::Future<profile::ProfileResult<tk::Unit>>& removal) {
  return removal.then([](const profile::ProfileResult<tk::Unit>&) {})
      .catchError([](std::exception_ptr) {});
}

}  // namespace

ClientAuthNotifier::ClientAuthNotifier(ClientAuthServices services) : s_(std::move(services)) {
  auto& store = *s_.store;
  bool remember = store.getBool(kRememberKey).value_or(false);
  state_.rememberMe = remember;
  if (remember) {
    state_.cachedEmail = store.getString(kRememberEmailKey).value_or("");
    // False means that the secret store failed during the read. secretsOpened looks at this flag
    // to decide whether to read the password again.
    passwordRead_ = guardSecrets("reading the remembered password", [&] {
      state_.cachedPassword = store.getString(kRememberPasswordKey).value_or("");
    });
  }
  // Without a record in the preferences no session can be restored, whatever the secret store
  // holds: an account profile in the store is then what a sign-out the disk refused left (or a
  // session the disk or the secret store would not keep), and goes before anything connects with
  // it.
  if (!hasSessionRecord()) {
    leftoversRemoved_ = settled(removeLeftAccountProfile());
  }
  // Without the desktop's secret store there is no session to restore: the app starts signed
  // out rather than not at all.
  sessionRead_ = guardSecrets("restoring the session", [&] { restorePersistedSession(); });
  // Added directly and not through setState: state_ was filled in place above, so there is no
  // earlier state to compare it with.
  changes_.add(state_);
  // The restored session is shown as signed in before the server has confirmed it. This first
  // keep-alive finds out whether the cookie is still accepted, and the flag keeps a restore from
  // starting it twice.
  if (state_.signedIn() && !restoreKeepAliveStarted_) {
    restoreKeepAliveStarted_ = true;
    scheduleKeepAlive();
  }
}

ClientAuthNotifier::~ClientAuthNotifier() {
  // The coroutines bind to this scope and the callbacks are guarded by it because they use the
  // notifier. It is closed before the members they use are destroyed.
  scope_.close();
  keepAliveTimer_.cancel();
}

void ClientAuthNotifier::setState(ClientAuthState next) {
  // An equal state is not published, so a keep-alive that changes nothing does not disturb the
  // listeners.
  if (next == state_) return;
  state_ = std::move(next);
  changes_.add(state_);
}

// Runs a step that touches the secret store and tells whether it finished. Only SecretStoreError
// is caught; other exceptions go on to the caller. What the step changed before the throw stays
// changed.
bool ClientAuthNotifier::guardSecrets(const char* what, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const tk::prefs::SecretStoreError&) {
    loggy().warning(std::string("secret store unavailable while ") + what,
                    std::current_exception());
    return false;
  }
}

void ClientAuthNotifier::secretsOpened() {
  // Read now what the start could not read, unless the user went on meanwhile: a password typed
  // or a remember-me choice changed, a sign-in started or done.
  auto& store = *s_.store;
  ClientAuthState next = state_;
  // rememberChoice_ is 0 until updateRememberMe or clearRememberedCredentials runs, so a choice
  // made since the start is not overwritten by the stored password.
  if (!passwordRead_ && rememberChoice_ == 0 && next.rememberMe && next.cachedPassword.empty()) {
    passwordRead_ = guardSecrets("reading the remembered password", [&] {
      next.cachedPassword = store.getString(kRememberPasswordKey).value_or("");
    });
  }
  setState(std::move(next));
  // sessionRead_ is also true when the first read worked and found no session, so that result is
  // not looked up again. A sign-in that is running or done takes precedence over the stored
  // session.
  if (sessionRead_ || state_.signedIn() || state_.isProcessing || sessionCookie_) return;
  // restorePersistedSession writes into state_ directly. The copy is needed to see whether it
  // changed anything, and the change is then published by hand.
  ClientAuthState before = state_;
  sessionRead_ = guardSecrets("restoring the session", [&] { restorePersistedSession(); });
  if (state_ == before) return;
  changes_.add(state_);
  if (state_.signedIn() && !restoreKeepAliveStarted_) {
    restoreKeepAliveStarted_ = true;
    scheduleKeepAlive();
  }
}

void ClientAuthNotifier::restorePersistedSession() {
  auto& store = *s_.store;
  // If this read throws, nothing below runs. A cookie that cannot be read is therefore not
  // mistaken for one that is gone, which would start the removal below.
  auto cookie = normalizeSessionCookie(store.getString(kSessionCookieKey));
  if (!cookie && hasSessionRecord()) {
    loggy().info("finishing a sign-out that could not remove everything");
    // The stored link is handed on because clearPersistedSession keeps it when the profile could
    // not be deleted, and the profile can be found by it.
    leftoversRemoved_ = settled(removeSessionData(store.getString(kSessionSubscribeUrlKey)));
    return;
  }
  auto id = store.getString(kSessionUserIdKey);
  auto email = store.getString(kSessionUserEmailKey);
  // Cookie, a non-empty id and an e-mail entry are the minimum for a session; the fields read
  // below may be missing. The check comes before the first assignment, so an incomplete record
  // leaves the notifier signed out.
  if (!cookie || !id || id->empty() || !email) return;
  sessionCookie_ = cookie;
  ClientUser user;
  user.id = *id;
  user.email = *email;
  if (auto reg = store.getString(kSessionRegDateKey)) user.registeredAt = parseIsoDateTime(*reg);
  if (auto ms = store.getInt(kSessionPlanActivatedKey)) {
    user.planActivatedAt = Time(std::chrono::milliseconds(*ms));
  }
  user.inviteUrl = store.getString(kSessionInviteUrlKey);
  state_.user = std::move(user);
  state_.subscribeUrl = store.getString(kSessionSubscribeUrlKey);
  state_.keepAliveActive = true;
  state_.errorMessage.reset();
}

// Tries the version candidates in turn and moves on only when the server rejected the version.
// Wrong credentials or a network failure end the loop at once, so a bad password is not sent a
// second time with another version.
ClientAuthFuture<ClientAuthLoginResponse> ClientAuthNotifier::loginWithVersionFallback(
    const std::string& email, const std::string& password) {
  co_await scope_.bind();
  std::string version = s_.appVersion ? s_.appVersion() : std::string();
  auto candidates = buildLoginVersionCandidates(version);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) {
      loggy().warning("login retry with compatibility version '" + candidates[i] +
                      "' (appVersion: '" + version + "')");
    }
    auto answer = co_await s_.repository->login(email, password, candidates[i]);
    if (!answer && i + 1 < candidates.size() && isVersionRejected(answer.error())) continue;
    co_return answer;
  }
  // Not reached: there is at least one candidate, and the last round cannot continue.
  throw std::logic_error("no login version candidate");
}

// The sign-in call failed; the subscription link could not be fetched; the profile store could
// not keep the subscription; or the placeholder of a subscription without nodes could not be
// stored.
struct ClientAuthNotifier::LoginFailure {
  struct SignIn {
    ClientAuthFailure failure;
  };
  struct SubscriptionLink {
    ClientAuthFailure failure;
  };
  struct SubscriptionStore {
    profile::ProfileFailurePtr failure;
  };
  struct Placeholder {
    profile::ProfileFailurePtr failure;
  };
  // Holds exactly one failed step. The first two carry the same failure type and the last two
  // share another, so it is the wrapper that tells loginFailureMessage which step went wrong.
  std::variant<SignIn, SubscriptionLink, SubscriptionStore, Placeholder> step;
};

// Runs the whole sign-in: the login request, the subscription link, the local profile, and then
// the stored session. The state turns signed in after the profile is in place, and each failure on
// the way goes through failLogin, which undoes what was done so far.
tk::Future<void> ClientAuthNotifier::login(std::string email, std::string password) {
  co_await scope_.bind();
  // A second call while a sign-in or a sign-out by the user is running does nothing and reports
  // nothing.
  if (state_.isProcessing) co_return;
  loggy().info("client login start: email=" + email);
  setState(state_.copyWith({.isProcessing = true, .clearError = true}));
  std::optional<std::string> link;
  // The failure's text is made before the clean-up starts; the clean-up gets only the text.
  std::string message;
  auto answer = co_await loginWithVersionFallback(email, password);
  if (!answer) {
    message = loginFailureMessage({LoginFailure::SignIn{answer.error()}});
    co_await failLogin(message, link);
    co_return;
  }
  // Kept before the link is fetched, so that failLogin finds a session to sign out on the server
  // if a later step fails.
  sessionCookie_ = normalizeSessionCookie(answer->sessionCookie);
  auto fetched = co_await s_.repository->fetchSubscribeUrl(answer->sessionCookie);
  if (!fetched) {
    loggy().error("failed to fetch subscription url", loggedError(fetched.error()));
    message = loginFailureMessage({LoginFailure::SubscriptionLink{fetched.error()}});
    co_await failLogin(message, link);
    co_return;
  }
  // Set only now: the failures above hand failLogin no link, because none is known yet.
  link = *fetched;
  const ClientProfileSyncOutcome synced = co_await s_.profiles->ensureClientProfile(*link);
  if (!synced) {
    const ClientProfileSyncFailure& f = synced.error();
    message = loginFailureMessage(f.step == ClientProfileSyncFailure::Step::placeholder
                                      ? LoginFailure{LoginFailure::Placeholder{f.failure}}
                                      : LoginFailure{LoginFailure::SubscriptionStore{f.failure}});
    co_await failLogin(message, link);
    co_return;
  }
  // Done only after every step has succeeded, so credentials that were refused are not stored.
  if (state_.rememberMe) updateRememberMe(email, password, true);
  loggy().info("client login success: userId=" + answer->user.id + ", email=" + answer->user.email);
  Change c{
      .user = answer->user, .subscribeUrl = link, .isProcessing = false, .keepAliveActive = true};
  // The sync can succeed and still have something to say. The message then takes the error's place
  // in the state although the user is signed in.
  if (synced->message) c.errorMessage = synced->message;
  setState(state_.copyWith(std::move(c)));
  persistSession(sessionCookie_, link, answer->user);
  keepAliveTimer_.cancel();
  // Awaited, so login completes after the first keep-alive has been answered. That answer also
  // starts the timer for the following ones.
  co_await sendKeepAlive(false);
}

// Makes the text for the user and logs the cause where login has not done so. A failure of the
// link is already logged there, so its branch below only chooses a text.
std::string ClientAuthNotifier::loginFailureMessage(const LoginFailure& failure) {
  const auto& t = s_.translations();
  const auto signInMessage = [&](const ClientAuthFailure& f) {
    const auto error = loggedError(f);
    if (const auto* http = std::get_if<ClientAuthHttpFailure>(&f)) {
      const HttpError& e = http->error;
      std::string what(base::trim(e.what()));
      // Refused credentials are an ordinary answer and logged as a warning; other HTTP failures
      // are logged as errors.
      if (what == "client.invalidCredentials" || bodyMsg(e) == "client.invalidCredentials") {
        loggy().warning("client login rejected: " + (what.empty() ? bodyMsg(e) : what));
      } else {
        loggy().error("client login failed", error);
      }
      return mapLoginError(f, t);
    }
    loggy().error("client login unexpected error", error);
    if (const auto* device = std::get_if<ClientDeviceIdFailure>(&f)) {
      return withReason(t.client().unexpectedError(), device->message);
    }
    return t.client().unexpectedError();
  };
  return std::visit(tk::Overloaded{
                        [&](const LoginFailure::SignIn& f) { return signInMessage(f.failure); },
                        [&](const LoginFailure::SubscriptionLink& f) {
                          return std::holds_alternative<ClientAuthHttpFailure>(f.failure)
                                     ? mapLoginError(f.failure, t)
                                     : t.client().subscribeFailed();
                        },
                        [&](const LoginFailure::SubscriptionStore& f) {
                          return withReason(t.client().subscribeFailed(),
                                            unexpectedProfileReason(f.failure));
                        },
                        [&](const LoginFailure::Placeholder& f) {
                          loggy().error("client login unexpected error", f.failure);
                          return t.client().unexpectedError();
                        },
                    },
                    failure.step);
}

tk::Future<void> ClientAuthNotifier::failLogin(std::string message,
                                               std::optional<std::string> link) {
  co_await scope_.bind();
  // Clean up. A cookie held now belongs to a session this failure ends: it is signed out on the
  // server too, and the connection it may carry is aborted. Without one no session ended and a
  // running connection is left alone.
  auto cookie = std::exchange(sessionCookie_, std::nullopt);
  keepAliveTimer_.cancel();
  if (cookie) {
    // Not awaited: the clean-up on this computer does not depend on the server's answer, which is
    // only logged.
    s_.repository->logout(*cookie).then(
        scope_.guard([this](const ClientAuthResult<tk::Unit>& done) {
          if (!done) loggy().warning("client logout failed", loggedError(done.error()));
        }));
    co_await abortConnection();
  }
  co_await removeSessionData(link);
  loggy().info("client login failed: " + message);
  // isProcessing is cleared last, so a new sign-in cannot start while the profile of the failed
  // one is still being removed.
  setState(state_.copyWith({.errorMessage = message,
                            .isProcessing = false,
                            .keepAliveActive = false,
                            .clearUser = true,
                            .clearSubscribe = true}));
  core::notification::InAppNotificationController().showErrorToast(message);
}

void ClientAuthNotifier::scheduleKeepAlive() {
  keepAliveTimer_.cancel();
  sendKeepAlive(false);
}

// Each handled answer sets the next delay: kKeepAliveInterval after a success, kKeepAliveRetry
// after a temporary failure. Without a cookie no timer is started, so a session that has ended is
// not asked about again.
void ClientAuthNotifier::startKeepAliveTimer(tk::Duration after) {
  if (!sessionCookie_) return;
  keepAliveTimer_.start(*s_.clock, after, [this] { sendKeepAlive(true); });
}

void ClientAuthNotifier::scheduleKeepAliveRetry() {
  if (sessionCookie_) startKeepAliveTimer(kKeepAliveRetry);
}

void ClientAuthNotifier::acceptKeepAlive(const KeepAliveResponse& answer) {
  // An answer without a cookie keeps the one in use. The same holds for the plan's date below:
  // copyWith leaves the old date when the answer gives none.
  if (auto refreshed = normalizeSessionCookie(answer.sessionCookie)) sessionCookie_ = refreshed;
  Change c{.keepAliveActive = true};
  if (state_.user) c.user = state_.user->copyWith(answer.planActivatedAt);
  setState(state_.copyWith(c));
  // Stores the session after each accepted answer, so that a restart finds the newest cookie and
  // plan date.
  if (state_.user) persistSession(sessionCookie_, state_.subscribeUrl, *state_.user);
}

std::string ClientAuthNotifier::sessionEndMessage(const HttpError& error) const {
  const auto& t = s_.translations();
  return localizeClientApiMessage(clientApiErrorMessage(error), t)
      .value_or(t.client().sessionExpired());
}

tk::Future<void> ClientAuthNotifier::sendKeepAlive(bool fromTimer) {
  co_await scope_.bind();
  auto cookie = sessionCookie_;
  if (!cookie) co_return;
  std::string label = fromTimer ? "keepalive timer" : "keepalive";
  ++inFlight_;
  auto answer = co_await s_.repository->keepAlive(*cookie);
  --inFlight_;
  // The session may have ended or been replaced during the wait. The answer then belongs to the
  // old cookie and must not end or extend the current session.
  if (sessionCookie_ != cookie) co_return;
  if (answer) {
    acceptKeepAlive(*answer);
    startKeepAliveTimer(kKeepAliveInterval);
    co_return;
  }
  const auto error = loggedError(answer.error());
  if (const auto* http = std::get_if<ClientAuthHttpFailure>(&answer.error())) {
    const HttpError& e = http->error;
    // Only an answer that says the session is over signs the user out. Timeouts and other failures
    // keep the session and ask again after the retry delay.
    if (shouldInvalidateSession(e)) {
      if (e.response() && e.response()->status == 401) {
        loggy().info(label + " unauthorized (" + detailOf(e) + ")");
      } else {
        loggy().error(label + " failed (" + detailOf(e) + ")", error);
      }
      const std::string ended = sessionEndMessage(e);
      co_await handleSessionExpired(ended);
      co_return;
    }
    scheduleKeepAliveRetry();
    loggy().warning(label + " temporary failure (" + detailOf(e) + "), retrying in 30s", error);
    co_return;
  }
  scheduleKeepAliveRetry();
  loggy().warning(label + " unexpected temporary failure, retrying in 30s", error);
}

// Asks the server at once whether the session still holds, and gives false when there is none or
// the server ended it. A temporary failure counts as active, so being offline does not sign the
// user out.
tk::Future<bool> ClientAuthNotifier::ensureSessionActive() {
  co_await scope_.bind();
  auto cookie = sessionCookie_;
  if (!cookie || cookie->empty()) co_return false;
  ++inFlight_;
  auto answer = co_await s_.repository->keepAlive(*cookie);
  --inFlight_;
  // The cookie changed during the wait. If another one is held now, for instance one renewed by
  // the timer's keep-alive, the answer is true; after a sign-out it is false.
  if (sessionCookie_ != cookie) co_return sessionCookie_.has_value();
  if (answer) {
    acceptKeepAlive(*answer);
    startKeepAliveTimer(kKeepAliveInterval);
    co_return true;
  }
  const auto error = loggedError(answer.error());
  const auto* http = std::get_if<ClientAuthHttpFailure>(&answer.error());
  if (http == nullptr) {
    loggy().warning("foreground keepalive unexpected failure", error);
    co_return true;
  }
  if (!shouldInvalidateSession(http->error)) {
    loggy().warning("foreground keepalive temporary failure (" + detailOf(http->error) + ")",
                    error);
    co_return true;
  }
  loggy().info("foreground keepalive unauthorized (" + detailOf(http->error) + ")");
  const std::string ended = sessionEndMessage(http->error);
  co_await handleSessionExpired(ended);
  co_return false;
}

tk::Future<void> ClientAuthNotifier::handleSessionExpired(std::string message) {
  co_await scope_.bind();
  // Several requests may learn of the same ended session. The first one clears the cookie and the
  // others return here, so there is one clean-up and one toast.
  if (!sessionCookie_) co_return;
  sessionCookie_.reset();
  keepAliveTimer_.cancel();
  co_await abortConnection();
  // The link is read from the state, so this has to run before the state is cleared below.
  co_await removeSessionData(state_.subscribeUrl);
  setState(state_.copyWith({.errorMessage = message,
                            .keepAliveActive = false,
                            .clearUser = true,
                            .clearSubscribe = true}));
  core::notification::InAppNotificationController().showErrorToast(message);
}

tk::Future<void> ClientAuthNotifier::invalidateSessionFromExternal(
    std::optional<std::string> message) {
  co_await scope_.bind();
  const auto& t = s_.translations();
  // A message that has no translation is not shown as it came; the general text about the expired
  // session replaces it.
  auto text = localizeClientApiMessage(message, t).value_or(t.client().sessionExpired());
  co_await handleSessionExpired(std::move(text));
}

tk::Future<void> ClientAuthNotifier::logout(bool userTriggered) {
  co_await scope_.bind();
  co_await signOut(userTriggered);
}

// Ends the session on the server and on this computer. The server's answer is only logged: a
// failed or late logout does not keep the user signed in here. The result is that of deleting the
// profile, which handleAppClose passes on to the quit path.
tk::Future<profile::ProfileResult<tk::Unit>> ClientAuthNotifier::signOut(bool userTriggered) {
  co_await scope_.bind();
  // A request by the user gives way to a running sign-in or sign-out and reports success without
  // doing anything. Quitting goes on regardless.
  if (state_.isProcessing && userTriggered) co_return tk::Unit{};
  setState(state_.copyWith({.isProcessing = userTriggered, .clearError = true}));
  auto cookie = std::exchange(sessionCookie_, std::nullopt);
  keepAliveTimer_.cancel();
  setState(state_.copyWith({.keepAliveActive = false}));
  if (cookie) {
    auto request = s_.repository->logout(*cookie);
    std::optional<ClientAuthResult<tk::Unit>> done;
    if (userTriggered) {
      done = co_await request;
    } else {
      // Quitting waits only so long.
      const auto limited = tk::valueWithin(request, kAppCloseLogoutLimit, *s_.clock);
      // No value means that the limit passed first. When the user signs out, the request is
      // awaited to its end, so the timeout message below belongs to quitting.
      done = co_await limited;
    }
    if (!done) {
      const auto limit =
          std::chrono::duration_cast<std::chrono::milliseconds>(kAppCloseLogoutLimit);
      loggy().warning("client logout failed: timed out after " + std::to_string(limit.count()) +
                      " ms");
    } else if (!*done) {
      loggy().warning("client logout failed", loggedError(done->error()));
    }
  }
  auto deleted = co_await removeSessionData(state_.subscribeUrl);
  setState(state_.copyWith({.isProcessing = false, .clearUser = true, .clearSubscribe = true}));
  co_return deleted;
}

tk::Future<window::QuitStepOutcome> ClientAuthNotifier::handleAppClose() {
  co_await scope_.bind();
  // A repeated call succeeds at once, even if the first one is still running or has failed.
  if (appCloseHandled_) co_return tk::Unit{};
  appCloseHandled_ = true;
  const auto signedOut = co_await signOut(false);
  // Comes before the failure is returned, so the remembered credentials are cleared even when the
  // profile could not be deleted.
  if (s_.store->getBool(kAutoClearCacheOnExitKey).value_or(false)) clearRememberedCredentials();
  if (!signedOut) co_return std::unexpected(signedOut.error());
  co_return tk::Unit{};
}

tk::Future<profile::ProfileResult<tk::Unit>> ClientAuthNotifier::removeLeftAccountProfile() {
  co_await scope_.bind();
  // A sign-in started meanwhile makes the account's profile anew: that one is no leftover.
  if (state_.isProcessing || sessionCookie_) co_return tk::Unit{};
  // There is no link to give: this path runs when the preferences hold no session record, and the
  // link is part of that record.
  co_return co_await deleteClientProfile(std::nullopt);
}

tk::Future<profile::ProfileResult<tk::Unit>> ClientAuthNotifier::deleteClientProfile(
    std::optional<std::string> link) {
  co_await scope_.bind();
  auto deleted = co_await s_.profiles->deleteClientProfile(std::move(link));
  if (!deleted) loggy().warning("failed removing client profile", deleted.error());
  co_return deleted;
}

void ClientAuthNotifier::persistSession(const std::optional<std::string>& cookie,
                                        const std::optional<std::string>& link,
                                        const ClientUser& user) {
  auto normalized = normalizeSessionCookie(cookie);
  if (!normalized || normalized->empty()) return;
  // A session that cannot be persisted still runs; only a restore after a crash is lost. A disk
  // that refuses it is the user's to know about.
  if (auto refused = writeSession(*normalized, link, user)) {
    core::notification::InAppNotificationController().showErrorToast(
        refused->empty() ? "The session could not be saved."
                         : "The session could not be saved: " + *refused);
  }
}

// Writes the session as a whole or not at all: at the first refused key the keys already written
// get their former values back. If the e-mail is refused, for example, the user id and then the
// cookie are put back. Returns the file's reason, or nothing on success and when the secret store
// refused.
std::optional<std::string> ClientAuthNotifier::writeSession(const std::string& normalized,
                                                            const std::optional<std::string>& link,
                                                            const ClientUser& user) {
  using tk::prefs::PrefValue;
  auto text = [](const std::optional<std::string>& v) {
    // An empty text is treated like a missing one, so its key is removed.
    return v && !v->empty() ? std::optional<PrefValue>(*v) : std::nullopt;
  };
  std::optional<PrefValue> planActivated;
  if (user.planActivatedAt) {
    planActivated = PrefValue(std::int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(
                                               user.planActivatedAt->time_since_epoch())
                                               .count()});
  }
  // The cookie first: without it nothing else of the session is worth keeping.
  const std::pair<const char*, std::optional<PrefValue>> session[] = {
      {kSessionCookieKey, PrefValue(normalized)},
      {kSessionUserIdKey, PrefValue(user.id)},
      {kSessionUserEmailKey, PrefValue(user.email)},
      {kSessionSubscribeUrlKey, text(link)},
      {kSessionRegDateKey,
       text(user.registeredAt ? std::optional(isoText(*user.registeredAt)) : std::nullopt)},
      {kSessionPlanActivatedKey, planActivated},
      {kSessionInviteUrlKey, text(user.inviteUrl)},
  };
  auto& store = *s_.store;
  auto put = [&store](const std::string& key, const std::optional<PrefValue>& value) {
    // A value missing from the new session removes the key, so an invite link or a date of an
    // earlier session does not survive under the new user.
    return value ? store.set(key, *value) : store.remove(key);
  };
  std::vector<std::pair<std::string, std::optional<PrefValue>>> replaced;
  for (const auto& [key, value] : session) {
    std::optional<PrefValue> before;
    try {
      before = store.get(key);
    } catch (const std::exception&) {
      // Unreadable (a secret store that is gone, a value of another kind): replaced whole.
    }
    if (put(key, value)) {
      replaced.emplace_back(key, std::move(before));
      continue;
    }
    const bool secretRefused = core::preferences::isSecretPreferenceKey(key);
    // Read before the values are put back, because those writes go to the same store and could
    // replace its last error.
    const std::string reason = secretRefused ? std::string() : store.lastWriteError();
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) put(it->first, it->second);
    if (secretRefused) {
      loggy().warning("secret store unavailable while persisting the session");
      return std::nullopt;
    }
    loggy().error("could not persist the session: " + reason);
    return reason;
  }
  return std::nullopt;
}

// Removes the stored session key by key and goes on after a refusal, so that as much as possible
// is gone. The first refusal by the file is returned. With keepLink the subscription link stays
// and marks the sign-out as unfinished.
std::optional<std::string> ClientAuthNotifier::clearPersistedSession(bool keepLink) {
  restoreKeepAliveStarted_ = false;
  std::optional<std::string> refused;
  // The cookie first: a session without it is never restored, only finished.
  for (const char* key :
       {kSessionCookieKey, kSessionUserIdKey, kSessionUserEmailKey, kSessionSubscribeUrlKey,
        kSessionRegDateKey, kSessionPlanActivatedKey, kSessionInviteUrlKey}) {
    if (keepLink && std::string_view(key) == kSessionSubscribeUrlKey) continue;
    // Guarded for each key on its own: a secret store that fails for one of them does not stop the
    // removal of the rest.
    guardSecrets("clearing the persisted session", [&] {
      // A secret store that is not there holds nothing to remove; only the file's refusal
      // leaves something of the session stored.
      const bool removed = s_.store->remove(key);
      if (!removed && !refused && !core::preferences::isSecretPreferenceKey(key)) {
        refused = s_.store->lastWriteError();
      }
    });
  }
  return refused;
}

// The common end of every session: deletes the profile, then the stored record, and tells the user
// if either stays behind. The returned result speaks for the profile alone; a record that could
// not be cleared shows up only in the log and the dialog.
tk::Future<profile::ProfileResult<tk::Unit>> ClientAuthNotifier::removeSessionData(
    std::optional<std::string> link) {
  co_await scope_.bind();
  auto deleted = co_await deleteClientProfile(link);
  std::vector<std::string> left;
  if (!deleted) left.push_back("the account's profile (" + deleted.error()->toString() + ")");
  // While the profile stays, so does its link: the next start finds the profile by it.
  if (auto refused = clearPersistedSession(!deleted)) {
    left.push_back("the saved session (" + (refused->empty() ? "not saved" : *refused) + ")");
  }
  if (left.empty()) co_return deleted;
  std::string what = left[0];
  if (left.size() > 1) what += " and " + left[1];
  loggy().error("signing out left " + what + " stored; removing it again at the next start");
  core::notification::InAppNotificationController().showErrorDialog(
      {"Signing out is not finished",
       "Could not remove " + what +
           ". The account's subscription link may still be stored on this computer. Mend the "
           "cause (free some disk space, say); the app removes it again at its next start."});
  co_return deleted;
}

// Does not ask for the cookie itself. Together with a missing cookie, true means an unfinished
// sign-out, which restorePersistedSession then completes; false makes the constructor look for a
// leftover profile.
bool ClientAuthNotifier::hasSessionRecord() const {
  // Written cookie first and cleared cookie first: the rest without the cookie is what a
  // sign-out could not remove.
  for (const char* key : {kSessionUserIdKey, kSessionUserEmailKey, kSessionSubscribeUrlKey,
                          kSessionRegDateKey, kSessionPlanActivatedKey, kSessionInviteUrlKey}) {
    if (s_.store->contains(key)) return true;
  }
  return false;
}

void ClientAuthNotifier::updateRememberMe(const std::string& email, const std::string& password,
                                          bool remember) {
  auto& store = *s_.store;
  // Only the answer for the latest choice counts.
  const int choice = ++rememberChoice_;
  store.setBool(kRememberKey, remember);
  if (!remember) {
    store.remove(kRememberEmailKey);
    guardSecrets("forgetting the password", [&] { store.remove(kRememberPasswordKey); });
    setState(state_.copyWith({.cachedEmail = "", .cachedPassword = "", .rememberMe = false}));
    return;
  }
  store.setString(kRememberEmailKey, email);
  tk::Promise<std::string> answer;
  // False means that the secret store did not take the request at all. Otherwise the callback
  // delivers the outcome later, as an empty text when the password was kept.
  const bool taken =
      store.setString(kRememberPasswordKey, password,
                      [answer](const std::string& failure) { answer.setValue(failure); });
  // The state shows the password as remembered before the secret store has answered.
  // forgetUnkeptPassword takes that back if it was not kept.
  setState(state_.copyWith({.cachedEmail = email, .cachedPassword = password, .rememberMe = true}));
  if (!taken) {
    forgetUnkeptPassword(s_.translations().client().rememberMeFailure().noKeyring(),
                         "the desktop's secret service is not available");
    return;
  }
  awaitKeptPassword(answer.future(), choice);
}

void ClientAuthNotifier::awaitKeptPassword(tk::Future<std::string> answer, int choice) {
  // The secret service may prompt, and the user may answer late or never: the window does not
  // wait. After the limit the password counts as not kept (a late answer then changes nothing:
  // the password is removed again right after it), unless the service's prompt is open: the user
  // is looking at it, and its answer is waited for.
  tk::valueWithin(answer, core::preferences::kSecretStoreWait, *s_.clock)
      .then(scope_.guard([this, answer, choice](const std::optional<std::string>& told) {
        // The user has changed the choice since, or the credentials were cleared. Acting on this
        // answer would undo the newer choice.
        if (choice != rememberChoice_) return;
        const auto& words = s_.translations().client().rememberMeFailure();
        if (!told) {
          if (s_.store->secretsPrompting()) {
            // Waits for one more limit on the same answer. The choice number goes along unchanged,
            // so a later choice still ends the waiting.
            awaitKeptPassword(answer, choice);
          } else {
            forgetUnkeptPassword(words.noAnswer(), "the desktop's secret service did not answer");
          }
        } else if (told->starts_with(tk::prefs::kKeyringLockedFailure)) {
          forgetUnkeptPassword(words.stayedLocked(), *told);
        } else if (!told->empty()) {
          forgetUnkeptPassword(words.noKeyring(), *told);
        }
      }));
}

// `told` is the text for the user and `why` the reason for the log. The remembered e-mail goes
// together with the password, and remember-me is switched off.
void ClientAuthNotifier::forgetUnkeptPassword(const std::string& told, const std::string& why) {
  loggy().warning("the password was not remembered: " + why);
  clearRememberedCredentials();
  core::notification::InAppNotificationController().showErrorToast(told);
}

void ClientAuthNotifier::clearRememberedCredentials() {
  // Counts as a new choice, so an answer still pending for an earlier password is ignored.
  ++rememberChoice_;
  auto& store = *s_.store;
  store.remove(kRememberKey);
  store.remove(kRememberEmailKey);
  guardSecrets("forgetting the password", [&] { store.remove(kRememberPasswordKey); });
  setState(state_.copyWith({.cachedEmail = "", .cachedPassword = "", .rememberMe = false}));
}

// Ends the connection that ran under the session. Without a connection object there is nothing to
// do, and a failure is only logged, so the clean-up that follows runs in either case.
tk::Future<void> ClientAuthNotifier::abortConnection() {
  co_await scope_.bind();
  if (s_.connection == nullptr) co_return;
  const auto aborted = co_await s_.connection->abortConnection();
  if (!aborted) loggy().warning("aborting connection failed", aborted.error());
}

}  // namespace app::features::auth
