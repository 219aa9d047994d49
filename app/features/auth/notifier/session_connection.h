// What the account session needs of the connection: to end it when the server ends a session.
// The connection layer's notifier implements it; a build without one passes none.
#pragma once

#include "app/core/model/failures.h"
#include "toolkit/async/future.h"

namespace app::features::auth {

class SessionConnection {
 public:
  virtual ~SessionConnection() = default;
  // Disconnects when connected or connecting, and completes when that is done; answers the
  // connection's failure value when the disconnect failed.
  virtual tk::Future<core::model::Either<tk::Unit>> abortConnection() = 0;
};

}  // namespace app::features::auth
