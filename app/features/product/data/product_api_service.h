// The store's calls of the service's client API: the catalog ("product/listProducts"), creating
// a purchase ("product/purchase") and one reading of its payment ("product/purchaseResult", POST,
// repeated once as GET with query parameters when the server answers 405). Its own HTTP client:
// 15 s each way, no retries, always direct; every status below 500 is read as an answer, except
// that a 401 or 403 without an envelope is a refusal of the session (an HTTP failure carrying the
// real answer), never a success. Each call answers its value or its ProductFailure: what the HTTP
// client raised, the envelope's refusal and an answer that cannot be read are sorted here once;
// a refused request is logged with its answer. Main loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/auth/data/client_auth_api_service.h"
#include "app/features/product/data/product_failure.h"
#include "app/features/product/data/product_models.h"
#include "toolkit/async/future.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/http/client.h"

namespace app::features::product {

class ProductApiService final : public core::logger::InfraLogger {
 public:
  explicit ProductApiService(auth::ClientApiEndpoint endpoint = auth::defaultClientApiEndpoint(),
                             tk::Clock& clock = tk::Clock::system());

  ProductFuture<ProductCatalog> listProducts(std::string cookie);
  ProductFuture<PurchaseResponse> purchase(std::string cookie, std::string paymentType,
                                           std::int64_t productId);
  ProductFuture<PurchaseResult> purchaseResult(std::string cookie,
                                               std::optional<std::string> invoiceId,
                                               std::optional<std::string> orderId);

 private:
  tk::http::Request request(const std::string& method, const std::string& path,
                            const std::string& cookie);
  ProductFuture<tk::http::Response> send(tk::http::Request r, std::string logBody);
  // The envelope's payload, or the refusal the answer carries.
  ProductResult<nlohmann::json> unwrap(const tk::http::Request& r,
                                       const tk::http::Response& response);

  auth::ClientApiEndpoint endpoint_;
  std::unique_ptr<tk::http::Client> http_;
  tk::TaskScope scope_;  // last: it goes first
};

}  // namespace app::features::product
