#include "app/features/product/data/product_repository.h"

#include "app/core/http_client/client_api_errors.h"
#include "app/features/auth/data/session_messages.h"

namespace app::features::product {

ProductRepository::ProductRepository(std::shared_ptr<ProductApiService> api, CookieReader cookie,
                                     Invalidate invalidate, tk::Clock& clock)
    : api_(std::move(api)),
      cookie_(std::move(cookie)),
      invalidate_(std::move(invalidate)),
      clock_(clock) {}

std::unique_ptr<ProductRepository> makeSessionProductRepository(
    const auth::SessionAccess& session) {
  return std::make_unique<ProductRepository>(
      std::make_shared<ProductApiService>(session.endpoint, *session.clock), session.cookie,
      session.invalidate, *session.clock);
}

template <class T>
tk::Future<T> ProductRepository::guardedRequest(
    std::function<tk::Future<T>(std::string cookie)> request) {
  co_await scope_.bind();
  auto cookie = cookie_();
  if (!cookie || cookie->empty()) throw ProductAuthRequiredException();
  std::exception_ptr error;
  try {
    co_return co_await request(*cookie);
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<std::string> endsWith;
  try {
    std::rethrow_exception(error);
  } catch (const tk::http::HttpError& e) {
    if (auth::revealsInvalidSession(e)) endsWith = core::http_client::clientApiErrorMessage(e);
  } catch (const ProductApiException& e) {
    if (e.code() == "client.unsupportrequest") throw ProductApiUnsupportedException();
    if (auth::isSessionInvalidMessage(e.code())) endsWith = e.code();
  } catch (...) {
  }
  if (!endsWith) std::rethrow_exception(error);
  co_await invalidate_(endsWith);
  throw ProductAuthRequiredException();
}

tk::Future<ProductCatalog> ProductRepository::fetchCatalog() {
  if (cached_ && clock_.now() - cachedAt_ < kCatalogReuse) return tk::makeValueFuture(*cached_);
  if (inFlight_) return *inFlight_;
  inFlight_ = loadCatalog();
  return *inFlight_;
}

tk::Future<ProductCatalog> ProductRepository::loadCatalog() {
  co_await scope_.bind();
  std::exception_ptr error;
  ProductCatalog catalog;
  try {
    catalog = co_await guardedRequest<ProductCatalog>(
        [this](std::string cookie) { return api_->listProducts(std::move(cookie)); });
  } catch (...) {
    error = std::current_exception();
  }
  inFlight_.reset();
  if (error) std::rethrow_exception(error);
  cached_ = catalog;
  cachedAt_ = clock_.now();
  co_return catalog;
}

tk::Future<PurchaseResponse> ProductRepository::purchaseProduct(std::string paymentType,
                                                                std::int64_t productId) {
  return guardedRequest<PurchaseResponse>([this, paymentType, productId](std::string cookie) {
    return api_->purchase(std::move(cookie), paymentType, productId);
  });
}

tk::Future<PurchaseResult> ProductRepository::fetchPurchaseResult(
    std::optional<std::string> invoiceId, std::optional<std::string> orderId) {
  return guardedRequest<PurchaseResult>([this, invoiceId, orderId](std::string cookie) {
    return api_->purchaseResult(std::move(cookie), invoiceId, orderId);
  });
}

tk::Future<PurchaseResult> ProductRepository::waitForCompletion(
    std::optional<std::string> invoiceId, std::optional<std::string> orderId) {
  co_await scope_.bind();
  auto deadline = clock_.now() + kPollLimit;
  while (true) {
    auto result = co_await fetchPurchaseResult(invoiceId, orderId);
    if (!result.paymentRequired) co_return result;
    if (clock_.now() > deadline) {
      throw ProductPaymentPendingException(result.invoiceStatusText.value_or("paymentPending"));
    }
    co_await tk::delay(kPollInterval, clock_);
  }
}

}  // namespace app::features::product
