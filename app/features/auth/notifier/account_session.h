// The service account's pieces for the whole process, put together once by the start-up: the
// session (`ClientAuthNotifier` over the client API and the subscription profile sync over the
// real profile repository) and the account page's data (orders and advertisements with their
// picture cache). Each data layer reads the session's cookie afresh for every request and ends
// the session through it; `access()` hands the same to data layers other features build over the
// session (the store's).
//
// `accountSessionProvider` holds it in the app's container (the start-up overrides it once the
// profile repository is loaded); `sessionConnectionProvider` is what ends the connection when the
// server ends a session, none until the connection layer provides it. Main loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/features/auth/data/client_account_repository.h"
#include "app/features/auth/data/session_access.h"
#include "app/features/auth/notifier/client_auth_notifier.h"
#include "app/features/auth/notifier/client_profile_sync.h"
#include "toolkit/state/provider.h"

namespace app::features::auth {

struct AccountSessionDeps {
  core::preferences::Store* store = nullptr;
  profile::ProfileRepository* profiles = nullptr;
  profile::ProfileDataSource* rows = nullptr;
  std::filesystem::path workingDir;  // the profiles' files
  std::filesystem::path appDir;      // the application-support directory (picture cache)
  // The language in use, asked by the session at each of its messages.
  core::localization::TranslationsSource translations;
  SessionConnection* connection = nullptr;
  std::function<std::string()> appVersion;
  ClientApiEndpoint endpoint = defaultClientApiEndpoint();
  std::string profileName;
  tk::Clock* clock = &tk::Clock::system();
};

class AccountSession {
 public:
  explicit AccountSession(AccountSessionDeps deps);
  ~AccountSession();

  ClientAuthNotifier& auth() { return *auth_; }
  ClientAccountRepository& account() { return *account_; }
  // The service's address, the session's cookie and its end, and the clock, for another data
  // layer over this session; valid while the session lives.
  const SessionAccess& access() const { return access_; }
  ClientProfileSync& profileSync() { return *sync_; }
  const std::string& profileName() const { return sync_->profileName(); }

 private:
  std::unique_ptr<ClientProfileSync> sync_;
  std::unique_ptr<ClientAuthNotifier> auth_;
  std::unique_ptr<ClientAccountRepository> account_;
  SessionAccess access_;
};

// Forwards the app-close operation to the session once there is one; before that (the window
// quits during start-up) there is no session to end.
class AccountAppClose final : public window::AppCloseHandler {
 public:
  void attach(AccountSession* session) { session_ = session; }
  tk::Future<window::QuitStepOutcome> handleAppClose() override {
    if (session_ == nullptr) return tk::makeValueFuture(window::QuitStepOutcome(tk::Unit{}));
    return session_->auth().handleAppClose();
  }

 private:
  AccountSession* session_ = nullptr;
};

inline const tk::state::Provider<std::shared_ptr<SessionConnection>> sessionConnectionProvider{
    [](tk::state::Ref&) { return std::shared_ptr<SessionConnection>(); },
    {.name = "sessionConnectionProvider"}};

inline const tk::state::Provider<std::shared_ptr<AccountSession>> accountSessionProvider{
    [](tk::state::Ref&) -> std::shared_ptr<AccountSession> {
      throw std::logic_error("the account session is made with the profile repository");
    },
    {.name = "accountSessionProvider"}};

// The connection as the session sees it: read from the container when a session ends, so the
// connection layer may come later than the session; none there means nothing to abort.
class ProvidedSessionConnection final : public SessionConnection {
 public:
  explicit ProvidedSessionConnection(tk::state::Container& container) : container_(container) {}
  tk::Future<core::model::Either<tk::Unit>> abortConnection() override;

 private:
  tk::state::Container& container_;
};

}  // namespace app::features::auth
