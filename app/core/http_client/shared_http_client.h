// The shared instance of the app's HTTP client: a 15 s time-out, the app's user agent, and the
// proxy port following the preference "mixed-port" (default 7895) for its whole life.
#pragma once

#include <memory>

#include "app/core/app_info/app_info.h"
#include "app/core/http_client/dio_http_client.h"
#include "app/core/preferences/shared_preferences.h"
#include "toolkit/async/stream.h"

namespace app::core::http_client {

inline constexpr char kMixedPortKey[] = "mixed-port";
inline constexpr int kDefaultMixedPort = 7895;

class SharedHttpClient {
 public:
  // `store` must outlive this.
  SharedHttpClient(const app_info::AppInfoEntity& info, preferences::Store& store,
                   tk::Clock& clock = tk::Clock::system());
  DioHttpClient& client() { return *client_; }

 private:
  void follow();

  preferences::Store& store_;
  std::unique_ptr<DioHttpClient> client_;
  tk::Subscription changes_;
};

}  // namespace app::core::http_client
