/*
 * Sends the account page's two requests through one shared path: `send` adds the headers, logs
 * both directions and opens the envelope, while the two fetches build the body and turn the
 * payload into records. The constructor settles the endpoint and the client once; every call then
 * reads `endpoint_` for its headers and its logged URL. Envelope failures are thrown from `send`,
 * so the record readers only see accepted payloads.
 */
#include "app/features/auth/data/client_account_api_service.h"

#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/auth/data/client_api_log.h"

namespace app::features::auth {
namespace {

using namespace std::chrono_literals;
constexpr char kAccountLogPrefix[] = "[client-account-api] ";
constexpr int kPageSize = 20;

}  // namespace

ClientAccountApiService::ClientAccountApiService(ClientApiEndpoint endpoint, tk::Clock& clock)
    : endpoint_(std::move(endpoint)) {
  // `back()` on an empty string is undefined, so emptiness is tested first. The slash is needed
  // because paths are joined by plain concatenation: "api" + "orders" would give "apiorders".
  if (endpoint_.apiUrl.empty() || endpoint_.apiUrl.back() != '/') endpoint_.apiUrl += '/';
  tk::http::BaseOptions base;
  base.baseUrl = endpoint_.apiUrl;
  base.connectTimeout = 15s;
  base.sendTimeout = 15s;
  base.receiveTimeout = 20s;
  base.responseType = tk::http::ResponseType::json;
  base.proxy = [](const tk::http::Request&) {
    return tk::http::ProxyRule{tk::http::ProxyRoute::direct()};
  };
  http_ = std::make_unique<tk::http::Client>(std::move(base), clock, 2);
}

tk::Future<nlohmann::json> ClientAccountApiService::send(
    std::string method, std::string path, std::optional<std::string> cookie,
    std::optional<nlohmann::ordered_json> body) {
  tk::http::Request r;
  r.method = method;
  r.url = path;
  r.headers = clientApiHeaders(endpoint_.clientKey, cookie);
  if (body) r.body = body->dump();
  std::string url = endpoint_.apiUrl + path;
  loggy().debug(kAccountLogPrefix + method + " " + url +
                " headers: " + maskedHeadersText(r.headers) +
                " body: " + requestBodyText(body ? nlohmann::json::parse(r.body) : nullptr));
  auto response = co_await http_->send(r);
  auto json = responseJson(response);
  // Logged before the envelope is opened, so that a refused answer leaves its status and body in
  // the log too.
  loggy().debug(kAccountLogPrefix + method + " " + url +
                " status: " + std::to_string(response.status) + " body: " + answerBodyText(json));
  auto payload = unwrapEnvelope(json);
  if (!payload) throw ClientAccountApiException(payload.error().msg.value_or("client.apiError"));
  co_return *payload;
}

tk::Future<ClientOrdersPage> ClientAccountApiService::fetchOrders(
    std::string cookie, std::optional<ClientOrdersCursor> cursor) {
  nlohmann::ordered_json body;
  body["limit"] = kPageSize;
  // Each half of the cursor goes out only when above 0, and `ordered_json` keeps the order of
  // insertion: {0, 7} gives {"limit":20,"last_id":7}.
  if (cursor && cursor->lastCreateTime.value_or(0) > 0) {
    body["last_create_time"] = *cursor->lastCreateTime;
  }
  if (cursor && cursor->lastId.value_or(0) > 0) body["last_id"] = *cursor->lastId;
  auto payload = co_await send("POST", "orders", cookie, body);
  co_return ClientOrdersPage::from(payload);
}

tk::Future<std::vector<ClientAdvertisement>> ClientAccountApiService::fetchAdvertisements(
    std::optional<std::string> cookie) {
  auto payload = co_await send("GET", "advertisements", cookie, std::nullopt);
  co_return readAdvertisements(payload);
}

}  // namespace app::features::auth
