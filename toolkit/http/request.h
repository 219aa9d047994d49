// What a request asks for: method, URL, headers, body, time-outs, proxy route, how to validate
// the status and decode the body. Per-request values left unset fall back to the client's base
// options (see client.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/async/cancel_token.h"
#include "toolkit/async/clock.h"

namespace tk::http {

// Header fields in order; names compare case-insensitively.
class Headers {
 public:
  // Replaces every field named `name` by one with `value`.
  void set(const std::string& name, std::string value);
  void add(const std::string& name, std::string value) {
    fields_.emplace_back(name, std::move(value));
  }
  void remove(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;
  bool contains(const std::string& name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // `other`'s fields replace same-named ones here.
  void merge(const Headers& other);

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One way to reach the server.
struct ProxyRoute {
  enum class Kind { direct, proxy, environment };
  Kind kind = Kind::direct;
  std::string url;  // for `proxy`: "http://host:port" (or another scheme libcurl knows)

  static ProxyRoute direct() { return {}; }
  static ProxyRoute via(std::string url) { return {Kind::proxy, std::move(url)}; }
  static ProxyRoute viaHttp(const std::string& host, int port) {
    return via("http://" + host + ":" + std::to_string(port));
  }
  // The proxy of the environment variables (http_proxy, https_proxy, no_proxy).
  static ProxyRoute environment() { return {Kind::environment, {}}; }
};
// Routes tried in order: the next one is used when connecting through the previous one fails.
using ProxyRule = std::vector<ProxyRoute>;

enum class ResponseType { text, json };

struct Request {
  std::string method = "GET";
  std::string url;  // absolute, or relative to the client's base URL
  Headers headers;
  std::string body;
  // Zero disables a time-out; unset takes the client's.
  std::optional<Duration> connectTimeout;
  std::optional<Duration> sendTimeout;
  std::optional<Duration> receiveTimeout;
  // The longest one attempt may take from start to its last byte, however steadily bytes move.
  std::optional<Duration> totalTimeout;
  std::optional<ProxyRule> proxy;
  std::optional<ResponseType> responseType;
  std::function<bool(int status)> validateStatus{};  // unset: the client's (2xx by default)
  std::map<std::string, std::string> extra;          // free data for interceptors
  std::optional<std::filesystem::path> downloadTo;   // write the body to this file instead
  // The most body bytes accepted; a longer body (announced or received) fails the request with a
  // bad response that is never retried (HttpError::isBodyTooLarge). Unset: no limit.
  std::optional<std::size_t> maxBodySize;
  CancelToken cancel;
};

}  // namespace tk::http
