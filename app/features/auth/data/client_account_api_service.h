// The account page's calls of the service's client API: the order list (POST "orders", 20 a
// page, keyset cursor) and the advertisements (GET "advertisements"). Its own HTTP client: 15 s to
// connect and send, 20 s to receive, only 2xx answers, no retries, always direct. Envelope
// failures are ClientAccountApiException; transport failures and refused statuses are
// tk::http::HttpError. Requests and answers are logged at debug level, credentials masked.
// Main loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/auth/data/client_account_models.h"
#include "app/features/auth/data/client_auth_api_service.h"
#include "toolkit/async/future.h"
#include "toolkit/http/client.h"

namespace app::features::auth {

class ClientAccountApiService final : public core::logger::InfraLogger {
 public:
  explicit ClientAccountApiService(ClientApiEndpoint endpoint = defaultClientApiEndpoint(),
                                   tk::Clock& clock = tk::Clock::system());

  tk::Future<ClientOrdersPage> fetchOrders(std::string cookie,
                                           std::optional<ClientOrdersCursor> cursor);
  tk::Future<std::vector<ClientAdvertisement>> fetchAdvertisements(
      std::optional<std::string> cookie);

 private:
  tk::Future<nlohmann::json> send(std::string method, std::string path,
                                  std::optional<std::string> cookie,
                                  std::optional<nlohmann::ordered_json> body);

  ClientApiEndpoint endpoint_;
  std::unique_ptr<tk::http::Client> http_;
};

}  // namespace app::features::auth
