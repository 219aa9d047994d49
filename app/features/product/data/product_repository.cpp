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

namespace {

// The server's word for the end of the session when `failure` shows it is over, else none.
std::optional<std::string> sessionEndOf(const ProductFailure& failure) {
  if (const auto* http = std::get_if<ProductHttpFailure>(&failure)) {
    if (auth::revealsInvalidSession(http->error)) {
      return core::http_client::clientApiErrorMessage(http->error);
    }
  } else if (const auto* refused = std::get_if<ProductApiRefused>(&failure)) {
    if (auth::isSessionInvalidMessage(refused->code)) return refused->code;
  }
  return std::nullopt;
}

}  // namespace

template <class T>
ProductFuture<T> ProductRepository::guardedRequest(
    std::function<ProductFuture<T>(std::string cookie)> request) {
  co_await scope_.bind();
  auto cookie = cookie_();
  if (!cookie || cookie->empty()) co_return std::unexpected(ProductAuthRequired{});
  const auto asked = request(*cookie);
  ProductResult<T> answer = co_await asked;
  if (answer) co_return answer;
  const std::optional<std::string> endsWith = sessionEndOf(answer.error());
  if (!endsWith) co_return answer;
  co_await invalidate_(endsWith);
  co_return std::unexpected(ProductAuthRequired{});
}

ProductFuture<ProductCatalog> ProductRepository::fetchCatalog() {
  if (cached_ && clock_.now() - cachedAt_ < kCatalogReuse) {
    return tk::makeValueFuture(ProductResult<ProductCatalog>(*cached_));
  }
  if (inFlight_) return *inFlight_;
  inFlight_ = loadCatalog();
  return *inFlight_;
}

ProductFuture<ProductCatalog> ProductRepository::loadCatalog() {
  co_await scope_.bind();
  auto catalog = co_await guardedRequest<ProductCatalog>(
      [this](std::string cookie) { return api_->listProducts(std::move(cookie)); });
  inFlight_.reset();
  if (catalog) {
    cached_ = *catalog;
    cachedAt_ = clock_.now();
  }
  co_return catalog;
}

ProductFuture<PurchaseResponse> ProductRepository::purchaseProduct(std::string paymentType,
                                                                   std::int64_t productId) {
  return guardedRequest<PurchaseResponse>([this, paymentType, productId](std::string cookie) {
    return api_->purchase(std::move(cookie), paymentType, productId);
  });
}

ProductFuture<PurchaseResult> ProductRepository::fetchPurchaseResult(
    std::optional<std::string> invoiceId, std::optional<std::string> orderId) {
  return guardedRequest<PurchaseResult>([this, invoiceId, orderId](std::string cookie) {
    return api_->purchaseResult(std::move(cookie), invoiceId, orderId);
  });
}

ProductFuture<PurchaseResult> ProductRepository::waitForCompletion(
    std::optional<std::string> invoiceId, std::optional<std::string> orderId) {
  co_await scope_.bind();
  auto deadline = clock_.now() + kPollLimit;
  while (true) {
    auto result = co_await fetchPurchaseResult(invoiceId, orderId);
    if (!result || !result->paymentRequired) co_return result;
    if (clock_.now() > deadline) {
      co_return std::unexpected(
          ProductPaymentPending{result->invoiceStatusText.value_or("paymentPending")});
    }
    co_await tk::delay(kPollInterval, clock_);
  }
}

}  // namespace app::features::product
