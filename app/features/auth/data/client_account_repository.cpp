#include "app/features/auth/data/client_account_repository.h"

#include "app/core/http_client/client_api_errors.h"
#include "app/features/auth/data/session_messages.h"

namespace app::features::auth {

ClientAccountRepository::ClientAccountRepository(std::shared_ptr<ClientAccountApiService> api,
                                                 CookieReader cookie, Invalidate invalidate,
                                                 std::unique_ptr<AdvertisementCacheManager> cache)
    : api_(std::move(api)),
      cookie_(std::move(cookie)),
      invalidate_(std::move(invalidate)),
      cache_(std::move(cache)) {}

tk::Future<ClientOrdersPage> ClientAccountRepository::fetchOrders(
    std::optional<ClientOrdersCursor> cursor) {
  auto cookie = cookie_();
  if (!cookie || cookie->empty()) throw ClientAccountAuthRequiredException();
  std::exception_ptr error;
  try {
    co_return co_await api_->fetchOrders(*cookie, cursor);
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<std::string> endsWith;
  try {
    std::rethrow_exception(error);
  } catch (const tk::http::HttpError& e) {
    if (revealsInvalidSession(e)) endsWith = core::http_client::clientApiErrorMessage(e);
  } catch (const ClientAccountApiException& e) {
    if (isSessionInvalidMessage(e.code())) endsWith = e.code();
  } catch (...) {
  }
  if (!endsWith) std::rethrow_exception(error);
  co_await invalidate_(endsWith);
  throw ClientAccountAuthRequiredException();
}

tk::Future<std::vector<ClientAdvertisement>> ClientAccountRepository::fetchAdvertisements() {
  auto ads = co_await api_->fetchAdvertisements(cookie_());
  co_return co_await cache_->sync(std::move(ads));
}

}  // namespace app::features::auth
