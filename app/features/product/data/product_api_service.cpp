/*
 * Calls the product endpoints for the catalogue, a purchase and the result of a purchase. Each
 * call builds a request, sends it through send, takes the payload out of the answer with unwrap
 * and turns it into a record with decoded. HTTP errors, refusals by the server and unreadable
 * payloads come back as the error of the result, not as exceptions, and each stage passes an
 * earlier error on. purchaseResult is the one call that may send twice, first as POST and then as
 * GET.
 */
#include "app/features/product/data/product_api_service.h"

#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/auth/data/client_api_log.h"
#include "base/percent_encoding.h"

namespace app::features::product {
namespace {

using namespace std::chrono_literals;
using tk::http::ErrorKind;
using tk::http::HttpError;
constexpr char kProductLogPrefix[] = "[product-api] ";

// The record `read` makes of a payload, or the reason it cannot be read (a malformed list).
template <class T, class Read>
ProductResult<T> decoded(const ProductResult<nlohmann::json>& payload, Read read) {
  // An earlier error passes through unchanged, so `read` only ever sees a real payload.
  if (!payload) return std::unexpected(payload.error());
  try {
    return read(*payload);
  } catch (const std::exception& e) {
    // A missing or mistyped field makes `read` throw; here that becomes an error value carrying
    // the exception's text.
    return std::unexpected(ProductUnexpected{e.what()});
  }
}

}  // namespace

ProductApiService::ProductApiService(auth::ClientApiEndpoint endpoint, tk::Clock& clock)
    : endpoint_(std::move(endpoint)) {
  // Request paths are relative and have no leading slash, so the base must end in one: "api"
  // becomes "api/", and the path "product/purchase" then gives "api/product/purchase". An empty
  // base becomes "/".
  if (endpoint_.apiUrl.empty() || endpoint_.apiUrl.back() != '/') endpoint_.apiUrl += '/';
  tk::http::BaseOptions base;
  base.baseUrl = endpoint_.apiUrl;
  base.connectTimeout = 15s;
  base.sendTimeout = 15s;
  base.receiveTimeout = 15s;
  base.responseType = tk::http::ResponseType::json;
  // Statuses below 500 count as answers and not as errors. unwrap depends on this to read the body
  // of a 401 or 403, and purchaseResult to see a 405.
  base.validateStatus = [](int status) { return status < 500; };
  // Requests go out directly, whatever the request is.
  base.proxy = [](const tk::http::Request&) {
    return tk::http::ProxyRule{tk::http::ProxyRoute::direct()};
  };
  http_ = std::make_unique<tk::http::Client>(std::move(base), clock, 2);
}

tk::http::Request ProductApiService::request(const std::string& method, const std::string& path,
                                             const std::string& cookie) {
  tk::http::Request r;
  r.method = method;
  // Stays relative, because the client has the base URL in its options.
  r.url = path;
  r.headers = auth::clientApiHeaders(endpoint_.clientKey, cookie);
  return r;
}

// The caller passes the text to log separately from the request, so the body that goes into the
// log is its choice. Both outcomes are logged here, and callers needn't log again.
ProductFuture<tk::http::Response> ProductApiService::send(tk::http::Request r,
                                                          std::string logBody) {
  co_await scope_.bind();
  // Put together for the log only; the client gets the relative address in `r`.
  std::string url = endpoint_.apiUrl + r.url;
  loggy().debug(kProductLogPrefix + r.method + " " + url +
                " headers: " + auth::maskedHeadersText(r.headers, true) + " body: " + logBody);
  std::optional<HttpError> refused;
  try {
    auto response = co_await http_->send(r);
    loggy().debug(kProductLogPrefix + r.method + " " + url +
                  " status: " + std::to_string(response.status) +
                  " body: " + auth::answerBodyText(auth::responseJson(response)));
    co_return response;
  } catch (const HttpError& e) {
    // Copied out of the handler, because the caught exception is gone once the handler ends.
    refused = e;
  }
  // Logged here, with the answer when there is one.
  auto& resp = refused->response();
  loggy().warning(kProductLogPrefix + r.method + " " + url +
                  " failed: type=" + tk::http::errorKindName(refused->kind()) + " status=" +
                  (resp ? std::to_string(resp->status) : "none") + " message=" + refused->what() +
                  " error=" + tk::http::errorKindName(refused->kind()) +
                  " body=" + (resp ? auth::answerBodyText(auth::responseJson(*resp)) : "none"));
  // Moved only now: `resp` above refers into this error and is used until the log line is
  // complete.
  co_return std::unexpected(ProductHttpFailure{std::move(*refused)});
}

// The order of the checks matters: an empty body first, then a rejected session, then the
// envelope. Other statuses below 500, such as 404, aren't tested here, so the envelope in the body
// decides.
ProductResult<nlohmann::json> ProductApiService::unwrap(const tk::http::Request& r,
                                                        const tk::http::Response& response) {
  auto json = auth::responseJson(response);
  if (json.is_null()) {
    // The error carries a copy of the answer with a short text as its body, so whoever prints it
    // finds a reason instead of null.
    tk::http::Response empty = response;
    empty.json = nlohmann::json("empty response body");
    return std::unexpected(ProductHttpFailure{
        HttpError(ErrorKind::badResponse, "Empty product api response", r, empty)});
  }
  // A 401 or 403 with a "ret" member is a normal envelope and goes on to unwrapEnvelope, which
  // keeps the server's own code. Without one it becomes an HTTP failure with the body's "msg", or
  // the session-expired code if there is none.
  bool hasRet = json.is_object() && json.contains("ret");
  if ((response.status == 401 || response.status == 403) && !hasRet) {
    return std::unexpected(ProductHttpFailure{
        HttpError(ErrorKind::badResponse,
                  auth::memberText(json, "msg").value_or("client.sessionExpired"), r, response)});
  }
  auto payload = auth::unwrapEnvelope(json);
  if (!payload) {
    std::string code = payload.error().msg.value_or("product.apiError");
    // This one code gets an error type of its own, so callers can tell it from a refusal without
    // comparing texts.
    if (code == "client.unsupportrequest") return std::unexpected(ProductApiUnsupported{});
    return std::unexpected(ProductApiRefused{std::move(code)});
  }
  return *payload;
}

ProductFuture<ProductCatalog> ProductApiService::listProducts(std::string cookie) {
  co_await scope_.bind();
  auto r = request("POST", "product/listProducts", cookie);
  // An empty JSON object is sent, although the log calls the body empty.
  r.body = "{}";
  // send takes its own copy of the request; `r` is still needed below, where unwrap puts it into
  // the errors it makes.
  const auto sending = send(r, "<empty>");
  const ProductResult<tk::http::Response> response = co_await sending;
  if (!response) co_return std::unexpected(response.error());
  co_return decoded<ProductCatalog>(unwrap(r, *response), &ProductCatalog::fromJson);
}

ProductFuture<PurchaseResponse> ProductApiService::purchase(std::string cookie,
                                                            std::string paymentType,
                                                            std::int64_t productId) {
  co_await scope_.bind();
  // The ordered type keeps the fields in the order they are added here; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json body;
  body["product_id"] = productId;
  body["payment_type"] = paymentType;
  body["coupon"] = "";
  auto r = request("POST", "product/purchase", cookie);
  r.body = body.dump();
  // Parsed back from the text that is really sent, so the log can't drift away from the body.
  const auto sending = send(r, auth::requestBodyText(nlohmann::json::parse(r.body)));
  const ProductResult<tk::http::Response> response = co_await sending;
  if (!response) co_return std::unexpected(response.error());
  co_return decoded<PurchaseResponse>(unwrap(r, *response), &PurchaseResponse::fromJson);
}

ProductFuture<PurchaseResult> ProductApiService::purchaseResult(
    std::string cookie, std::optional<std::string> invoiceId, std::optional<std::string> orderId) {
  co_await scope_.bind();
  // Made an object explicitly: a default value is null, and with neither id the body would read
  // "null" instead of "{}".
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // A missing id is left out altogether and not sent as null.
  if (invoiceId) fields["invoice_id"] = *invoiceId;
  if (orderId) fields["order_id"] = *orderId;
  std::string logged = auth::requestBodyText(nlohmann::json::parse(fields.dump()));
  auto post = request("POST", "product/purchaseResult", cookie);
  post.body = fields.dump();
  const auto posting = send(post, logged);
  const ProductResult<tk::http::Response> response = co_await posting;
  if (!response) co_return std::unexpected(response.error());
  // Anything but 405 is final, errors included. Only 405, method not allowed, leads to the second
  // request.
  if (response->status != 405) {
    co_return decoded<PurchaseResult>(unwrap(post, *response), &PurchaseResult::fromJson);
  }

  // The server takes this query only as GET: the same fields as query parameters.
  std::string query;
  for (auto& [k, v] : fields.items()) {
    // With invoice A1 and order 7 the query becomes "?invoice_id=A1&order_id=7". With neither id
    // it stays empty and no question mark is added. Reading the values as strings holds because
    // both fields are set from strings above.
    query += (query.empty() ? "?" : "&") + k + "=" + base::percentEncode(v.get<std::string>());
  }
  auto get = request("GET", "product/purchaseResult" + query, cookie);
  const auto getting = send(get, logged);
  const ProductResult<tk::http::Response> answer = co_await getting;
  if (!answer) co_return std::unexpected(answer.error());
  // A second 405 isn't tried again; it goes through unwrap like any other answer.
  co_return decoded<PurchaseResult>(unwrap(get, *answer), &PurchaseResult::fromJson);
}

}  // namespace app::features::product
