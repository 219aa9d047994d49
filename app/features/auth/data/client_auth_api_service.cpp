/*
 * Each call is a coroutine that lets request() build and log the request, then awaits the shared
 * HTTP client. Apart from logout, the calls then decode the body with responseJson, log it masked,
 * and let unwrapEnvelope give the payload or a failure, which is thrown as an HttpError. The
 * session cookie travels outside the JSON: login and keepAlive take it from the answer's headers,
 * and the caller passes it back into later calls.
 */
#include "app/features/auth/data/client_auth_api_service.h"

#include "app/core/app_info/app_info.h"
#include "app/core/app_info/build_settings.h"
#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/auth/data/client_api_log.h"
#include "app/features/auth/data/client_auth_wire.h"

namespace app::features::auth {
namespace {

using namespace std::chrono_literals;
using tk::http::ErrorKind;
using tk::http::HttpError;
using tk::http::Response;

constexpr char kAuthLogPrefix[] = "[client-api] ";

// Retries cover failures where a new try may succeed. An answer below 500 is the server's verdict
// and is not repeated; a bad response that carries no answer is not either.
bool retryable(const HttpError& e) {
  switch (e.kind()) {
    case ErrorKind::connectionTimeout:
    case ErrorKind::sendTimeout:
    case ErrorKind::receiveTimeout:
    case ErrorKind::connectionError:
      return true;
    case ErrorKind::badResponse:
      return e.response() && e.response()->status >= 500;
    default:
      return false;
  }
}

std::string withSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// An envelope failure: a bad response carrying a synthetic 400 answer with the whole body.
HttpError envelopeError(const tk::http::Request& request, const EnvelopeFailure& failure,
                        const nlohmann::json& body) {
  Response synthetic;
  // The real status is replaced: an HTTP 200 with "ret":0 reaches the caller as 400, and the
  // original status shows only in the log line.
  synthetic.status = 400;
  synthetic.json = body;
  synthetic.body = body.dump();
  return HttpError(ErrorKind::badResponse, failure.msg.value_or("API error"), request, synthetic);
}

// Keeps the real answer, unlike envelopeError: a login answered 200 without a session cookie
// throws an error whose status is 200.
HttpError answerError(const tk::http::Request& request, const Response& response,
                      std::string message) {
  return HttpError(ErrorKind::badResponse, std::move(message), request, response);
}

}  // namespace

ClientApiEndpoint defaultClientApiEndpoint() {
  // Filled by position, and the fields are all strings, so reordering ClientApiEndpoint would swap
  // values without a compile error.
  return {core::app_info::apiUrl(), core::app_info::build::kClientKey,
          core::app_info::clientCoreType()};
}

tk::http::Headers clientApiHeaders(const std::string& clientKey,
                                   const std::optional<std::string>& cookie) {
  tk::http::Headers h;
  h.add("Content-Type", "application/json");
  h.add("X-Client-Token", clientKey);
  if (cookie && !cookie->empty()) h.add("Cookie", *cookie);
  return h;
}

ClientAuthApiService::ClientAuthApiService(ClientApiEndpoint endpoint, tk::Clock& clock)
    : endpoint_(std::move(endpoint)) {
  // Must run before baseUrl is copied. Log lines and link resolving also join paths straight onto
  // endpoint_.apiUrl and rely on the final "/".
  endpoint_.apiUrl = withSlash(endpoint_.apiUrl);
  tk::http::BaseOptions base;
  base.baseUrl = endpoint_.apiUrl;
  base.connectTimeout = 30s;
  base.sendTimeout = 30s;
  base.receiveTimeout = 30s;
  base.responseType = tk::http::ResponseType::json;
  base.proxy = [](const tk::http::Request&) {
    return tk::http::ProxyRule{tk::http::ProxyRoute::direct()};
  };
  base.retry.retries = 2;
  // One wait per retry: a call that keeps failing is sent, sent again after 2 s, and a last time
  // after 4 s more. The waits run on the clock given to the client.
  base.retry.delays = {2s, 4s};
  base.retry.retryIf = retryable;
  http_ = std::make_unique<tk::http::Client>(std::move(base), clock, 2);
}

// hasBody separates an empty body from none: keepAlive passes an empty object with true and sends
// "{}", while logout passes false and its body is never set.
tk::http::Request ClientAuthApiService::request(const std::string& method, const std::string& path,
                                                const std::optional<std::string>& cookie,
                                                const nlohmann::ordered_json& body, bool hasBody) {
  tk::http::Request r;
  r.method = method;
  r.url = path;
  r.headers = clientApiHeaders(endpoint_.clientKey, cookie);
  if (hasBody) r.body = body.dump();
  // The log helpers take plain nlohmann::json, so the text is parsed again. That type sorts its
  // keys, so the logged order can differ from the order sent.
  nlohmann::json logged = hasBody ? nlohmann::json::parse(r.body) : nlohmann::json();
  loggy().info(std::string(kAuthLogPrefix) + method + " " + endpoint_.apiUrl + path +
               " headers: " + maskedHeadersText(r.headers) + " body: " + requestBodyText(logged));
  return r;
}

// The strings are taken by value so that they live in the coroutine frame: email is read again
// after the await. The service must also still exist then, as endpoint_ is used to log the answer.
tk::Future<ClientAuthLoginResponse> ClientAuthApiService::login(std::optional<std::string> deviceId,
                                                                std::string email,
                                                                std::string password,
                                                                std::string version) {
  // ordered_json keeps insertion order, so these assignments fix the member order on the wire.
  nlohmann::ordered_json body;
  body["email"] = email;
  body["password"] = password;
  body["platform"] = core::app_info::kPlatform;
  body["version"] = version;
  if (deviceId) body["device_id"] = *deviceId;
  auto req = request("POST", "login", std::nullopt, body, true);
  Response response = co_await http_->send(req);
  auto json = responseJson(response);
  loggy().info(std::string(kAuthLogPrefix) + "POST " + endpoint_.apiUrl + "login status: " +
               std::to_string(response.status) + " body: " + answerBodyText(json));
  auto payload = unwrapEnvelope(json);
  if (!payload) throw envelopeError(req, payload.error(), json);
  // Looked up after the envelope check, so a refused sign-in reports the server's own message:
  // {"ret":"0"} without a cookie gives "API error", not a missing cookie.
  auto cookie = extractSessionCookie(response.headers);
  if (!cookie) throw answerError(req, response, "Missing api session cookie");
  ClientUser user;
  // "id" is read only when "user_id" is absent or null. Numbers become text, so 7 gives "7".
  user.id = memberText(*payload, "user_id").value_or(memberText(*payload, "id").value_or(""));
  if (user.id.empty()) throw answerError(req, response, "Missing user id");
  user.email = memberText(*payload, "email").value_or(email);
  auto member = [&](const char* key) {
    // The checks come first because [] would add a null member to an object and throw on a string
    // payload.
    return payload->is_object() && payload->contains(key) ? (*payload)[key] : nlohmann::json();
  };
  user.registeredAt = parseApiDate(member("reg_date"));
  user.planActivatedAt = parseApiTimestamp(member("tabp_activated_update_time"));
  user.inviteUrl = memberText(*payload, "invite_url");
  co_return ClientAuthLoginResponse{std::move(user), *cookie};
}

tk::Future<KeepAliveResponse> ClientAuthApiService::keepAlive(std::string sessionCookie) {
  auto req = request("POST", "keepalive", sessionCookie, nlohmann::ordered_json::object(), true);
  // Lets 401 and 403 through as ordinary answers so that the code below can read their bodies; 500
  // and above still fail in the client and are retried.
  req.validateStatus = [](int status) { return status < 500; };
  Response response = co_await http_->send(req);
  auto json = responseJson(response);
  loggy().info(std::string(kAuthLogPrefix) + "POST " + endpoint_.apiUrl + "keepalive status: " +
               std::to_string(response.status) + " body: " + answerBodyText(json));
  // A refusal of the session without an envelope is a failure carrying the real answer: a 401
  // always, a 403 unless the server wrapped its verdict in "ret".
  bool hasRet = json.is_object() && json.contains("ret");
  // Has to precede unwrapEnvelope, which takes a body without "ret" as a success and would let a
  // plain 403 page pass as a live session.
  if (response.status == 401 || (response.status == 403 && !hasRet)) {
    throw answerError(req, response, memberText(json, "msg").value_or("client.sessionExpired"));
  }
  auto payload = unwrapEnvelope(json);
  if (!payload) throw envelopeError(req, payload.error(), json);
  KeepAliveResponse out;
  if (payload->is_object() && payload->contains("tabp_activated_update_time")) {
    out.planActivatedAt = parseApiTimestamp((*payload)["tabp_activated_update_time"]);
  }
  // Stays empty when the answer sets no session cookie.
  out.sessionCookie = extractSessionCookie(response.headers);
  co_return out;
}

tk::Future<void> ClientAuthApiService::logout(std::string sessionCookie) {
  auto req = request("POST", "logout", sessionCookie, {}, false);
  // The answer's body is not examined; a logout fails only when the send itself throws.
  Response response = co_await http_->send(req);
  loggy().info(std::string(kAuthLogPrefix) +
               "POST logout response status: " + std::to_string(response.status) + " (no body)");
}

tk::Future<std::string> ClientAuthApiService::fetchSubscribeUrl(std::string sessionCookie) {
  auto req = request("GET", "subscribe_link", sessionCookie, {}, false);
  Response response = co_await http_->send(req);
  auto json = responseJson(response);
  loggy().info(std::string(kAuthLogPrefix) + "GET " + endpoint_.apiUrl + "subscribe_link status: " +
               std::to_string(response.status) + " body: " + answerBodyText(json));
  auto payload = unwrapEnvelope(json);
  if (!payload) throw envelopeError(req, payload.error(), json);
  auto link = memberText(*payload, "subscribe_url");
  if (!link) link = memberText(*payload, "subscribe_link");
  // The link may be relative or absolute. The base address and core type turn it into the full
  // URL, such as the base followed by "sub/tok42/singbox".
  auto url = resolveSubscribeUrl(link, endpoint_.apiUrl, endpoint_.coreType);
  if (!url || url->empty()) throw answerError(req, response, "Missing subscribe_url");
  co_return *url;
}

}  // namespace app::features::auth
