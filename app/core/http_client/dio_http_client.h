// The app's general HTTP client. Every request goes through the core's local mixed proxy port
// ("proxy"), directly ("direct"), or through the proxy with a direct fallback ("both"): GET
// requests and downloads take the proxy routes only when the local port accepts a connection;
// POST and DELETE always go direct and are never retried, so a purchase or a report is never
// sent twice. Failures reach the caller as tk::http::HttpError. Main loop thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "base/document_size_limit.h"
#include "toolkit/async/executor.h"
#include "toolkit/http/client.h"

namespace app::core::http_client {

using tk::http::HttpError;
using tk::http::Request;
using tk::http::Response;

// The most a download (a profile or subscription) may hold: the limit the core applies to every
// document it reads, so nothing larger is kept that the core would refuse anyway.
inline constexpr std::size_t kMaxDownloadSize = base::kMaxDocumentSize;
// The longest one download attempt may take, however steadily its bytes arrive: the time-outs of
// the routes measure pauses only, so a server that trickles would otherwise hold it for ever.
inline constexpr tk::Duration kDownloadDeadline = std::chrono::minutes(3);

class DioHttpClient final : public logger::InfraLogger {
 public:
  // `timeout` is the connect, send and receive time-out of every route.
  DioHttpClient(tk::Duration timeout, std::string userAgent,
                tk::Clock& clock = tk::Clock::system());

  void setProxyPort(int port);
  int proxyPort() const { return port_; }

  // Whether 127.0.0.1 accepts a TCP connection on `port` within 5 s. Never fails.
  tk::Future<bool> isPortOpen(int port);

  struct GetOptions {
    bool directOnly = false;
    bool proxyOnly = false;
    std::optional<Request> options{};  // method, time-outs, headers, extra, validation
  };
  tk::Future<Response> get(std::string url, GetOptions o);
  tk::Future<Response> get(std::string url) { return get(std::move(url), GetOptions{}); }
  tk::Future<Response> post(std::string url, std::string body,
                            std::optional<Request> options = std::nullopt);
  tk::Future<Response> del(std::string url, std::optional<Request> options = std::nullopt);
  // Fails with HttpError::isBodyTooLarge() for a body over kMaxDownloadSize and with
  // HttpError::isDeadlineExceeded() past kDownloadDeadline; the target stays either way.
  tk::Future<Response> download(std::string url, std::filesystem::path target,
                                tk::CancelToken cancel = {},
                                std::optional<std::string> userAgent = std::nullopt);

  // The per-URL headers: "User-Agent" when one is given, and Basic "authorization" from the URL's
  // user information when it has any.
  static Request urlOptions(const std::string& url, std::optional<std::string> userAgent = {});
  // The per-URL options extended by the caller's: its values where it set them, its headers and
  // extra entries replacing same-named ones.
  static Request mergeOptions(Request perUrl, const std::optional<Request>& caller);

 private:
  tk::Future<Response> send(const std::string& route, Request request);
  tk::Future<std::string> automaticRoute();

  tk::Clock& clock_;
  int port_ = 0;
  std::map<std::string, std::unique_ptr<tk::http::Client>> clients_;
  tk::WorkerExecutor probes_{1};
};

}  // namespace app::core::http_client
