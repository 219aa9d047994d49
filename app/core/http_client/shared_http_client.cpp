#include "app/core/http_client/shared_http_client.h"

#include <chrono>

#include "app/core/preferences/preferences_entry.h"

namespace app::core::http_client {

SharedHttpClient::SharedHttpClient(const app_info::AppInfoEntity& info, preferences::Store& store,
                                   tk::Clock& clock)
    : store_(store),
      client_(std::make_unique<DioHttpClient>(std::chrono::seconds(15), info.userAgent(), clock)) {
  follow();
  changes_ = store_.changes().listen([this](const std::string& key) {
    if (key == kMixedPortKey) follow();
  });
}

void SharedHttpClient::follow() {
  preferences::PreferencesEntry<std::int64_t>::Options o;
  o.validator = [](const std::int64_t& port) { return port >= 1 && port <= 65535; };
  preferences::PreferencesEntry<std::int64_t> port(store_, kMixedPortKey, kDefaultMixedPort, o);
  client_->setProxyPort(static_cast<int>(port.read()));
}

}  // namespace app::core::http_client
