/*
 * Joins the session, the service and the picture cache: each fetch reads the cookie, starts a
 * service call and passes its future through `settle`, which turns exceptions into failure values.
 * Only the order path then asks `sessionEndOf` whether the failure ends the session; the
 * advertisement path hands the list on to the cache.
 */
#include "app/features/auth/data/client_account_repository.h"

#include "app/core/http_client/client_api_errors.h"
#include "app/features/auth/data/session_messages.h"

namespace app::features::auth {
namespace {

// The outcome of a request of the service, what it raised as a failure.
template <class T>
ClientAccountFuture<T> settle(tk::Future<T> request) {
  std::optional<ClientAccountFailure> failure;
  try {
    co_return co_await request;
  } catch (const tk::http::HttpError& e) {
    failure = ClientAccountHttpFailure{e};
  } catch (const ClientAccountApiException& e) {
    // Must stand before the `std::exception` handler, which would also catch this type and lose
    // the code that `sessionEndOf` needs.
    failure = ClientAccountApiRefused{e.code()};
  } catch (const std::exception& e) {
    failure = ClientAccountUnexpected{e.what()};
  }
  // Reached only from a handler, each of which has set `failure`.
  co_return std::unexpected(std::move(*failure));
}

// The message a refusal ended the session with, or nothing when it does not show that.
std::optional<std::string> sessionEndOf(const ClientAccountFailure& failure) {
  if (auto* http = std::get_if<ClientAccountHttpFailure>(&failure)) {
    if (revealsInvalidSession(http->error)) {
      return core::http_client::clientApiErrorMessage(http->error);
    }
  } else if (auto* api = std::get_if<ClientAccountApiRefused>(&failure)) {
    if (isSessionInvalidMessage(api->code)) return api->code;
  }
  return std::nullopt;
}

}  // namespace

ClientAccountRepository::ClientAccountRepository(std::shared_ptr<ClientAccountApiService> api,
                                                 CookieReader cookie, Invalidate invalidate,
                                                 std::unique_ptr<AdvertisementCacheManager> cache)
    : api_(std::move(api)),
      cookie_(std::move(cookie)),
      invalidate_(std::move(invalidate)),
      cache_(std::move(cache)) {}

ClientAccountFuture<ClientOrdersPage> ClientAccountRepository::fetchOrders(
    std::optional<ClientOrdersCursor> cursor) {
  auto cookie = cookie_();
  if (!cookie || cookie->empty()) co_return std::unexpected(ClientAccountAuthRequired{});
  auto request = api_->fetchOrders(*cookie, cursor);
  auto page = co_await settle(request);
  if (page) co_return page;
  auto endsWith = sessionEndOf(page.error());
  if (!endsWith) co_return page;
  // Awaited first, so the caller sees `ClientAccountAuthRequired` only once the invalidation has
  // finished.
  co_await invalidate_(endsWith);
  co_return std::unexpected(ClientAccountAuthRequired{});
}

ClientAccountFuture<std::vector<ClientAdvertisement>>
ClientAccountRepository::fetchAdvertisements() {
  // No cookie is required here, and a refusal leaves the session alone: even a 401 comes back as
  // `ClientAccountHttpFailure`.
  auto request = api_->fetchAdvertisements(cookie_());
  auto ads = co_await settle(request);
  if (!ads) co_return ads;
  co_return co_await cache_->sync(std::move(*ads));
}

}  // namespace app::features::auth
