// The store's data over the account session: every request needs the session cookie (read
// afresh each time) and ends the session when the server shows it is over; the catalog is reused
// for 8 s and concurrent callers share one request; a purchase's payment is polled at once and
// then every 4 s until it is settled or 300 s have passed. The service answers its failures as
// ProductFailure values; the repository passes them on and ends the session on those that show
// it is over. The futures fail only when the repository has gone (tk::CancelledError). Main loop
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/features/auth/data/session_access.h"
#include "app/features/product/data/product_api_service.h"
#include "app/features/product/data/product_failure.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/task_scope.h"

namespace app::features::product {

inline constexpr tk::Duration kCatalogReuse = std::chrono::seconds(8);
inline constexpr tk::Duration kPollInterval = std::chrono::seconds(4);
inline constexpr tk::Duration kPollLimit = std::chrono::seconds(300);

class ProductRepository {
 public:
  using CookieReader = std::function<std::optional<std::string>()>;
  using Invalidate = std::function<tk::Future<void>(std::optional<std::string> message)>;

  ProductRepository(std::shared_ptr<ProductApiService> api, CookieReader cookie,
                    Invalidate invalidate, tk::Clock& clock = tk::Clock::system());

  ProductFuture<ProductCatalog> fetchCatalog();
  ProductFuture<PurchaseResponse> purchaseProduct(std::string paymentType, std::int64_t productId);
  ProductFuture<PurchaseResult> fetchPurchaseResult(std::optional<std::string> invoiceId,
                                                    std::optional<std::string> orderId);
  // The first settled result; ProductPaymentPending after the deadline.
  ProductFuture<PurchaseResult> waitForCompletion(std::optional<std::string> invoiceId,
                                                  std::optional<std::string> orderId);

 private:
  template <class T>
  ProductFuture<T> guardedRequest(std::function<ProductFuture<T>(std::string cookie)> request);
  ProductFuture<ProductCatalog> loadCatalog();

  std::shared_ptr<ProductApiService> api_;
  CookieReader cookie_;
  Invalidate invalidate_;
  tk::Clock& clock_;
  std::optional<ProductCatalog> cached_;
  tk::Clock::TimePoint cachedAt_{};
  std::optional<ProductFuture<ProductCatalog>> inFlight_;
  tk::TaskScope scope_;  // last: it goes first
};

// The store's data over the account session: its service at the session's address, the session's
// cookie and its end.
std::unique_ptr<ProductRepository> makeSessionProductRepository(const auth::SessionAccess& session);

}  // namespace app::features::product
