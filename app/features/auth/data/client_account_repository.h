// The account page's data over the session: the order pages, asked for only with a session
// cookie, and the advertisements with their cached pictures. What the service or the cache
// raised comes back as a ClientAccountFailure value. A refused order request that shows the
// session is over ends it through the session's invalidation and answers
// ClientAccountAuthRequired. The cookie is read afresh for every request. Main loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/features/auth/data/advertisement_cache.h"
#include "app/features/auth/data/client_account_api_service.h"
#include "app/features/auth/data/client_account_failure.h"

namespace app::features::auth {

class ClientAccountRepository {
 public:
  using CookieReader = std::function<std::optional<std::string>()>;
  using Invalidate = std::function<tk::Future<void>(std::optional<std::string> message)>;

  ClientAccountRepository(std::shared_ptr<ClientAccountApiService> api, CookieReader cookie,
                          Invalidate invalidate, std::unique_ptr<AdvertisementCacheManager> cache);

  ClientAccountFuture<ClientOrdersPage> fetchOrders(std::optional<ClientOrdersCursor> cursor = {});
  ClientAccountFuture<std::vector<ClientAdvertisement>> fetchAdvertisements();

 private:
  std::shared_ptr<ClientAccountApiService> api_;
  CookieReader cookie_;
  Invalidate invalidate_;
  std::unique_ptr<AdvertisementCacheManager> cache_;
};

}  // namespace app::features::auth
