// The sign-in calls with the device identity added: `login` first obtains the device id (read or
// made at most once per run), so "device_id" is always sent. The other calls are forwarded. What
// the service or the device identity raised comes back as a ClientAuthFailure value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/features/auth/data/client_auth_api_service.h"
#include "app/features/auth/data/client_auth_failure.h"
#include "toolkit/prefs/preferences.h"

namespace app::features::auth {

class ClientAuthRepository {
 public:
  using DeviceIdSource = std::function<tk::Future<std::string>()>;
  ClientAuthRepository(std::shared_ptr<ClientAuthApiService> service, DeviceIdSource deviceId);

  ClientAuthFuture<ClientAuthLoginResponse> login(std::string email, std::string password,
                                                  std::string version);
  ClientAuthFuture<KeepAliveResponse> keepAlive(std::string cookie);
  ClientAuthFuture<tk::Unit> logout(std::string cookie);
  ClientAuthFuture<std::string> fetchSubscribeUrl(std::string cookie);

 private:
  std::shared_ptr<ClientAuthApiService> service_;
  DeviceIdSource deviceId_;
};

// A device-id source over the preferences store that reads or makes the id once and then keeps
// the answer (also a failure) for the process. `store` must outlive the source.
ClientAuthRepository::DeviceIdSource clientDeviceIdSource(tk::prefs::Preferences& store);

}  // namespace app::features::auth
