// Downloading a subscription profile for the command line. Three tries, each a GET with its own
// time limit: through the local mixed port (a running engine), directly, and through a temporary
// engine instance started for the purpose. The first try that gets any response ends the tries.
// Only http and https URLs are fetched, and only a 2xx answer is taken as the profile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnwick-core/hcommon/request.h"
#include "tarnwick-core/viruz/instance_service.h"

namespace tarnwick::profile {

struct DownloadSettings {
  uint16_t mixedPort = 12334;  // the core options' default mixed port
  std::chrono::milliseconds limit{5000};
  std::string checkUrl = std::string(viruz::kConnectivityCheckUrl);  // the instance's warm-up
  // The core options the third try's instance is built with (DNS servers, connection-test URL);
  // the defaults when empty.
  std::optional<config::CoreOptions> instanceOptions;
  // The third try's instance; RunInstance with the defaults and no proxies when empty.
  std::function<hcommon::Result<std::shared_ptr<viruz::InstanceService>>()> runInstance;
};

// The response (status 2xx) with the body's header-like lines merged into its headers.
hcommon::Result<hcommon::request::Response> downloadProfileContent(
    const std::string& url, const DownloadSettings& settings = {});

}  // namespace tarnwick::profile
