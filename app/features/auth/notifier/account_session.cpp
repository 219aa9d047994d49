/*
 * Builds the account's objects in the order they depend on each other: the profile sync, then the
 * notifier that uses it, then the account repository, which reaches the session through the
 * callbacks in access_. The second part looks up the connection to abort at the moment a session
 * ends.
 */
#include "app/features/auth/notifier/account_session.h"

#include "toolkit/state/container.h"

namespace app::features::auth {

AccountSession::AccountSession(AccountSessionDeps d) {
  if (d.store == nullptr || d.profiles == nullptr || d.rows == nullptr || !d.translations) {
    throw std::logic_error("the account session needs its store, profiles and translations");
  }
  tk::Clock& clock = *d.clock;
  // Made first because the notifier keeps a raw pointer to it. The members are declared in the
  // same order, so destruction runs backwards and the sync outlives the notifier.
  sync_ = std::make_unique<ClientProfileSync>(*d.profiles, *d.rows,
                                              profile::ProfilePathResolver(d.workingDir),
                                              d.profileName, d.translations, clock);
  auto service = std::make_shared<ClientAuthApiService>(d.endpoint, clock);
  auto repository = std::make_shared<ClientAuthRepository>(service, clientDeviceIdSource(*d.store));
  auth_ = std::make_unique<ClientAuthNotifier>(ClientAuthServices{.repository = repository,
                                                                  .store = d.store,
                                                                  .profiles = sync_.get(),
                                                                  .connection = d.connection,
                                                                  .translations = d.translations,
                                                                  .appVersion = d.appVersion,
                                                                  .clock = &clock});
  // The callbacks capture the notifier itself. Copies of access_ given to other data layers
  // therefore must not be called after this session is destroyed.
  ClientAuthNotifier* auth = auth_.get();
  access_ = SessionAccess{.endpoint = d.endpoint,
                          .cookie = [auth] { return auth->sessionCookie(); },
                          .invalidate =
                              [auth](std::optional<std::string> message) {
                                return auth->invalidateSessionFromExternal(std::move(message));
                              },
                          .clock = &clock};
  account_ = std::make_unique<ClientAccountRepository>(
      std::make_shared<ClientAccountApiService>(d.endpoint, clock), access_.cookie,
      access_.invalidate, std::make_unique<AdvertisementCacheManager>(d.appDir, clock));
}

AccountSession::~AccountSession() = default;

tk::Future<core::model::Either<tk::Unit>> ProvidedSessionConnection::abortConnection() {
  std::shared_ptr<SessionConnection> connection;
  try {
    connection = container_.read(sessionConnectionProvider);
  } catch (...) {
    // A connection layer that cannot be made has no connection to end.
  }
  // Having no connection counts as success, so callers need no special case for it.
  if (!connection) return tk::makeValueFuture(core::model::Either<tk::Unit>(tk::Unit{}));
  return connection->abortConnection();
}

}  // namespace app::features::auth
