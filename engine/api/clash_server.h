// The Clash-compatible HTTP API of an instance, on "external_controller". Every request but
// the static web interface under /ui/ needs "Authorization: Bearer <secret>" when a secret is
// set (401 otherwise); a WebSocket upgrade may give it as "?token=<secret>" instead. Endpoints:
// / and /version; /proxies (list), /proxies/{name} (one; PUT {"name": member} selects),
// /proxies/{name}/delay and /group/{name}/delay (URL tests, "url" and "timeout" in the query);
// /connections (list; DELETE closes all, DELETE /connections/{id} one); /configs (GET, PATCH
// "mode"). Streams: /traffic ({"up","down"} bytes per interval), /memory ({"inuse","oslimit"}
// per interval) and /logs ({"type","payload"} per line from "?level=", info by default) as JSON
// lines of a chunked answer, or as one WebSocket text message per document when the request asks
// for the upgrade; /connections as a WebSocket sends its list per interval. /ui/ serves files of
// "external_ui", confined to that directory.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/adapter/clock.h"
#include "engine/adapter/outbound.h"
#include "engine/log/logger.h"

namespace engine::cache {
class CacheFile;
}
namespace engine::route {
class ConnectionTracker;
class Router;
}  // namespace engine::route
namespace engine::urltest {
class HistoryStore;
class UrlTester;
}  // namespace engine::urltest

#include "engine/option/experimental.h"

namespace engine::api {

struct ApiSettings {
  std::string controller;  // "127.0.0.1:9090"
  std::string secret;
  std::string externalUi;  // directory, absolute; empty for none
  std::chrono::milliseconds trafficInterval{1000};
  // A connection that has not sent a whole request for this long is closed, idle keep-alive
  // connections and stalled request heads alike.
  std::chrono::milliseconds idleTimeout{60'000};

  // From "experimental"."clash_api"; `workingDir` anchors a relative external_ui. Throws
  // std::runtime_error ("not supported: ...") for a member the API does not run.
  static ApiSettings from(const option::ClashApiOptions& clashApi, const std::string& workingDir);
};

struct ApiHooks {
  std::function<std::vector<std::shared_ptr<adapter::Outbound>>()> outbounds;
  std::function<std::shared_ptr<adapter::Outbound>(const std::string&)> find;
  std::shared_ptr<route::ConnectionTracker> tracker;
  std::shared_ptr<urltest::HistoryStore> history;
  urltest::UrlTester* tester = nullptr;
  std::shared_ptr<route::Router> router;
  std::shared_ptr<cache::CacheFile> cacheFile;
  std::function<nlohmann::json()> configs;  // the general settings /configs shows
  const adapter::Clock* clock = nullptr;    // the idle time-out's clock; the system's when null
};

class ClashServer : public std::enable_shared_from_this<ClashServer> {
 public:
  ClashServer(boost::asio::any_io_executor ex, ApiSettings settings, ApiHooks hooks,
              std::shared_ptr<log::Logger> logger);
  // Binds and serves; throws std::runtime_error naming the address when it cannot.
  void start();
  // Stops serving and ends open requests (streams included). Idempotent.
  void close() noexcept;
  boost::asio::ip::tcp::endpoint endpoint() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace engine::api
