#include "app/features/auth/data/client_auth_repository.h"

#include "app/features/auth/data/client_device_id.h"

namespace app::features::auth {
namespace {

// The outcome of a call of the service, what it raised as a failure.
template <class T>
ClientAuthFuture<T> settle(tk::Future<T> call) {
  std::optional<ClientAuthFailure> failure;
  try {
    co_return co_await call;
  } catch (const tk::http::HttpError& e) {
    failure = ClientAuthHttpFailure{e};
  } catch (const std::exception& e) {
    failure = ClientAuthUnexpected{e.what()};
  }
  co_return std::unexpected(std::move(*failure));
}

}  // namespace

ClientAuthRepository::ClientAuthRepository(std::shared_ptr<ClientAuthApiService> service,
                                           DeviceIdSource deviceId)
    : service_(std::move(service)), deviceId_(std::move(deviceId)) {}

ClientAuthFuture<ClientAuthLoginResponse> ClientAuthRepository::login(std::string email,
                                                                      std::string password,
                                                                      std::string version) {
  std::optional<ClientAuthFailure> failure;
  std::string id;
  try {
    id = co_await deviceId_();
  } catch (const DeviceIdentityError& e) {
    failure = ClientDeviceIdFailure{e.what()};
  } catch (const std::exception& e) {
    failure = ClientAuthUnexpected{e.what()};
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  auto call =
      service_->login(std::move(id), std::move(email), std::move(password), std::move(version));
  co_return co_await settle(call);
}

ClientAuthFuture<KeepAliveResponse> ClientAuthRepository::keepAlive(std::string cookie) {
  return settle(service_->keepAlive(std::move(cookie)));
}

ClientAuthFuture<tk::Unit> ClientAuthRepository::logout(std::string cookie) {
  return settle(service_->logout(std::move(cookie)).then([] { return tk::Unit{}; }));
}

ClientAuthFuture<std::string> ClientAuthRepository::fetchSubscribeUrl(std::string cookie) {
  return settle(service_->fetchSubscribeUrl(std::move(cookie)));
}

ClientAuthRepository::DeviceIdSource clientDeviceIdSource(tk::prefs::Preferences& store) {
  auto cached = std::make_shared<std::optional<tk::Future<std::string>>>();
  return [&store, cached]() -> tk::Future<std::string> {
    if (!*cached) {
      try {
        *cached = tk::makeValueFuture(readOrCreateClientDeviceId(store));
      } catch (...) {
        // Not kept: once the disk takes the id again, the next sign-in makes it.
        return tk::makeErrorFuture<std::string>(std::current_exception());
      }
    }
    return **cached;
  };
}

}  // namespace app::features::auth
