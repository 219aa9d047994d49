#include "tarnwick-core/config/profile_api.h"

#include <boost/asio/ip/address.hpp>

#include "tarnwick-core/config/ip_text.h"

namespace tarnwick::config {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

bool ProfileApiIsOpen(const engine::option::ClashApiOptions& api) {
  if (api.externalController.empty()) return false;  // not served at all
  if (api.secret.empty()) return true;
  auto split = SplitHostPort(api.externalController);
  return !split || !isLoopbackHost(split->host);
}

void ConfineProfileApi(engine::option::ClashApiOptions& api, const std::string& secret) {
  // The port stays: a text without one keeps failing the start with the engine's own message.
  std::string port = api.externalController;
  if (auto split = SplitHostPort(api.externalController)) {
    port = split->port;
  } else if (auto colon = port.rfind(':'); colon != std::string::npos) {
    port = port.substr(colon + 1);
  }
  api.externalController = std::string(kLoopback) + ":" + port;
  api.secret = secret;
}

}  // namespace tarnwick::config
