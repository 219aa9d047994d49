#include "app/features/auth/data/client_auth_repository.h"

#include "app/features/auth/data/client_device_id.h"

namespace app::features::auth {

ClientAuthRepository::ClientAuthRepository(std::shared_ptr<ClientAuthApiService> service,
                                           DeviceIdSource deviceId)
    : service_(std::move(service)), deviceId_(std::move(deviceId)) {}

tk::Future<ClientAuthLoginResponse> ClientAuthRepository::login(std::string email,
                                                                std::string password,
                                                                std::string version) {
  std::string id = co_await deviceId_();
  co_return co_await service_->login(std::move(id), std::move(email), std::move(password),
                                     std::move(version));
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
