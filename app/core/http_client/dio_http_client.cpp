#include "app/core/http_client/dio_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/base64.h"
#include "base/url.h"

namespace app::core::http_client {
namespace {

using namespace std::chrono_literals;
using tk::http::ProxyRoute;
using tk::http::ProxyRule;

// The user information of an absolute URL ("user:pass" in "http://user:pass@host/"), as written.
std::optional<std::string> userInfo(const std::string& url) {
  auto parsed = base::parseUrl(url);
  if (!parsed) return std::nullopt;
  return parsed->userinfo;
}

bool probe(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A time-out on the socket bounds the blocking connect; the caller's clock bounds the wait.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool neverResent(const std::string& method) { return method == "POST" || method == "DELETE"; }

}  // namespace

DioHttpClient::DioHttpClient(tk::Duration timeout, std::string userAgent, tk::Clock& clock)
    : clock_(clock) {
  const std::map<std::string, std::vector<tk::Duration>> delays = {
      {"proxy", {1s}}, {"direct", {1s, 2s, 3s}}, {"both", {1s, 2s, 3s}}};
  for (auto& [route, routeDelays] : delays) {
    tk::http::BaseOptions base;
    base.connectTimeout = timeout;
    base.sendTimeout = timeout;
    base.receiveTimeout = timeout;
    base.headers.set("User-Agent", userAgent);
    base.responseType = tk::http::ResponseType::json;
    const std::string name = route;
    // Read at every request, so a port change applies to later connections.
    base.proxy = [this, name](const Request&) -> ProxyRule {
      auto local = ProxyRoute::viaHttp("localhost", port_);
      if (name == "proxy") return {local};
      if (name == "both") return {local, ProxyRoute::direct()};
      return {ProxyRoute::direct()};
    };
    base.retry.retries = 3;
    base.retry.delays = routeDelays;
    base.retry.retryIf = [](const HttpError& e) {
      return !neverResent(e.request().method) && tk::http::defaultRetryIf(e);
    };
    clients_[route] = std::make_unique<tk::http::Client>(std::move(base), clock_);
  }
}

void DioHttpClient::setProxyPort(int port) {
  port_ = port;
  loggy().debug("setting proxy port: [" + std::to_string(port) + "]");
}

tk::Future<bool> DioHttpClient::isPortOpen(int port) {
  if (port <= 0 || port > 65535) return tk::makeValueFuture(false);
  return probes_.run([port] { return probe(port); })
      .timeout(5s, clock_)
      .catchError([](std::exception_ptr) { return false; });
}

tk::Future<std::string> DioHttpClient::automaticRoute() {
  return isPortOpen(port_).then([](bool open) { return std::string(open ? "both" : "direct"); });
}

Request DioHttpClient::urlOptions(const std::string& url, std::optional<std::string> userAgent) {
  Request r;
  if (userAgent) r.headers.set("User-Agent", *userAgent);
  if (auto info = userInfo(url))
    r.headers.set("authorization", "Basic " + base::base64Encode(*info));
  return r;
}

Request DioHttpClient::mergeOptions(Request perUrl, const std::optional<Request>& caller) {
  if (!caller) return perUrl;
  perUrl.method = caller->method;
  if (caller->sendTimeout) perUrl.sendTimeout = caller->sendTimeout;
  if (caller->receiveTimeout) perUrl.receiveTimeout = caller->receiveTimeout;
  if (caller->responseType) perUrl.responseType = caller->responseType;
  if (caller->validateStatus) perUrl.validateStatus = caller->validateStatus;
  for (auto& [k, v] : caller->extra) perUrl.extra[k] = v;
  perUrl.headers.merge(caller->headers);
  perUrl.cancel = caller->cancel;
  return perUrl;
}

tk::Future<Response> DioHttpClient::send(const std::string& route, Request request) {
  return clients_.at(route)->send(std::move(request));
}

tk::Future<Response> DioHttpClient::get(std::string url, GetOptions o) {
  Request request = mergeOptions(urlOptions(url), o.options);
  request.method = "GET";
  request.url = url;
  if (o.directOnly) return send("direct", std::move(request));
  if (o.proxyOnly) return send("proxy", std::move(request));
  return automaticRoute().then(
      [this, request](const std::string& route) { return send(route, request); });
}

tk::Future<Response> DioHttpClient::post(std::string url, std::string body,
                                         std::optional<Request> options) {
  Request request = mergeOptions(urlOptions(url), options);
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return send("direct", std::move(request));
}

tk::Future<Response> DioHttpClient::del(std::string url, std::optional<Request> options) {
  Request request = mergeOptions(urlOptions(url), options);
  request.method = "DELETE";
  request.url = std::move(url);
  return send("direct", std::move(request));
}

tk::Future<Response> DioHttpClient::download(std::string url, std::filesystem::path target,
                                             tk::CancelToken cancel,
                                             std::optional<std::string> userAgent) {
  Request request = urlOptions(url, std::move(userAgent));
  request.url = url;
  request.downloadTo = std::move(target);
  request.maxBodySize = kMaxDownloadSize;
  request.totalTimeout = kDownloadDeadline;
  request.cancel = cancel;
  return automaticRoute().then(
      [this, request](const std::string& route) { return send(route, request); });
}

}  // namespace app::core::http_client
