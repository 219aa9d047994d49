// The four calls of the service's client API that make up a session: sign-in, keep-alive,
// sign-out and the subscription link. It keeps no session state: the caller passes the session
// cookie. It has its own HTTP client (30 s time-outs, two retries after 2 s and 4 s on transport
// failures and statuses of 500 or more, always direct). Failures are tk::http::HttpError; the
// service raises bad-response errors itself for envelope failures and missing fields.
// Main loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/auth/model/client_user.h"
#include "toolkit/async/future.h"
#include "toolkit/http/client.h"

namespace app::features::auth {

struct ClientApiEndpoint {
  std::string apiUrl;     // the client-API base address; a "/" is added when missing
  std::string clientKey;  // sent as "X-Client-Token"
  std::string coreType;   // the build's core type, ends every subscription link
};
// The build's settings.
ClientApiEndpoint defaultClientApiEndpoint();

// The three headers every client-API request carries, in their order: "Content-Type",
// "X-Client-Token" and, for a non-empty cookie, "Cookie".
tk::http::Headers clientApiHeaders(const std::string& clientKey,
                                   const std::optional<std::string>& cookie);

class ClientAuthApiService final : public core::logger::InfraLogger {
 public:
  explicit ClientAuthApiService(ClientApiEndpoint endpoint = defaultClientApiEndpoint(),
                                tk::Clock& clock = tk::Clock::system());

  tk::Future<ClientAuthLoginResponse> login(std::optional<std::string> deviceId, std::string email,
                                            std::string password, std::string version);
  tk::Future<KeepAliveResponse> keepAlive(std::string sessionCookie);
  tk::Future<void> logout(std::string sessionCookie);
  tk::Future<std::string> fetchSubscribeUrl(std::string sessionCookie);

  const ClientApiEndpoint& endpoint() const { return endpoint_; }

 private:
  tk::http::Request request(const std::string& method, const std::string& path,
                            const std::optional<std::string>& cookie,
                            const nlohmann::ordered_json& body, bool hasBody);

  ClientApiEndpoint endpoint_;
  std::unique_ptr<tk::http::Client> http_;
};

}  // namespace app::features::auth
