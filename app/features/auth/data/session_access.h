// What a data layer over the signed-in session is given: the client API's address, the session's
// cookie (read afresh for every request), the way to end the session when the server shows it is
// over, and the clock. The account session hands it out; it holds while the session lives.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/features/auth/data/client_auth_api_service.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"

namespace app::features::auth {

struct SessionAccess {
  ClientApiEndpoint endpoint;
  std::function<std::optional<std::string>()> cookie;
  std::function<tk::Future<void>(std::optional<std::string> message)> invalidate;
  tk::Clock* clock = &tk::Clock::system();
};

}  // namespace app::features::auth
