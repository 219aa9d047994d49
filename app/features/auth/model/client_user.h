// The signed-in user of the service account and the answers of sign-in and keep-alive.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace app::features::auth {

using Time = std::chrono::system_clock::time_point;

struct ClientUser {
  std::string id;  // never empty
  std::string email;
  std::optional<Time> registeredAt;
  std::optional<Time> planActivatedAt;  // when the current plan was activated
  std::optional<std::string> inviteUrl;

  // A copy with `planActivatedAt` replaced when a time is given.
  ClientUser copyWith(std::optional<Time> planActivated) const {
    ClientUser u = *this;
    if (planActivated) u.planActivatedAt = planActivated;
    return u;
  }
  bool operator==(const ClientUser&) const = default;
};

struct ClientAuthLoginResponse {
  ClientUser user;
  std::string sessionCookie;  // never empty
};

struct KeepAliveResponse {
  std::optional<Time> planActivatedAt;
  std::optional<std::string> sessionCookie;  // only when the answer set the cookie again
};

}  // namespace app::features::auth
