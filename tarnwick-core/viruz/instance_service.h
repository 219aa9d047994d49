// A temporary engine instance outside the core's service state: built from a configuration with
// the instance settings (no API, no TUN, no system proxy, logs dropped) and a mixed HTTP/SOCKS5
// inbound on a free loopback port, through which it fetches and measures latency. The status,
// snapshot and selection operations never see it. One caller at a time; lives until Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/option/options.h"
#include "tarnwick-core/config/build_settings.h"
#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/hcommon/error.h"
#include "tarnwick-core/viruz/box_service.h"

namespace tarnwick::viruz {

class Core;

// Where warm-up and latency pings go (a quick plain-HTTP answer).
inline constexpr std::string_view kConnectivityCheckUrl = config::kDefaultConnectionTestUrl;

struct InstanceDeps {
  Core* core = nullptr;  // whose NewService makes the engine; the process's core when null
  std::string checkUrl = std::string(kConnectivityCheckUrl);  // the warm-up ping's target
  // The settling wait after the start; the real sleep when empty.
  std::function<void(std::chrono::milliseconds)> pause;
};

class InstanceService {
 public:
  InstanceService(std::shared_ptr<BoxService> box, uint16_t listenPort)
      : box_(std::move(box)), ListenPort(listenPort) {}

  // One request through the instance's SOCKS5 port. Status 200 and 204 give the body (also
  // empty); any other status fails with "request failed with status code: <n>".
  hcommon::Result<std::string> ContentFromURL(const std::string& method, const std::string& url,
                                              std::chrono::milliseconds limit) const;
  // A HEAD request with a 4 s limit: the time it took.
  hcommon::Result<std::chrono::nanoseconds> Ping(const std::string& url) const;
  // `count` pings in turn: the mean of the successful ones in whole milliseconds.
  hcommon::Result<std::chrono::milliseconds> PingAverage(const std::string& url, int count) const;
  hcommon::Status Close();

 private:
  std::shared_ptr<BoxService> box_;

 public:
  const uint16_t ListenPort;
};

// The averaging rule of PingAverage over any ping: gives up early ("ping average failed") when
// more than half of the pings have failed before any succeeded.
hcommon::Result<std::chrono::milliseconds> PingAverageOf(
    int count, const std::function<hcommon::Result<std::chrono::nanoseconds>()>& ping);

// From a profile's configuration text, built like the core builds a start (full or legacy path
// by "execute-config-as-is"). Works on a copy of `options` (the defaults when null).
hcommon::Result<std::shared_ptr<InstanceService>> RunInstanceString(
    const config::CoreOptions* options, const std::string& configuration,
    const InstanceDeps& deps = {});

// From an engine configuration whose outbounds are the proxies, through the legacy builder.
// Writes the instance settings into `options` when given, else uses the defaults.
hcommon::Result<std::shared_ptr<InstanceService>> RunInstance(config::CoreOptions* options,
                                                              const engine::option::Options& input,
                                                              const InstanceDeps& deps = {});

// A duration in the short text form with its unit: "150ms", "1.5s", "-1ns", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tarnwick::viruz
