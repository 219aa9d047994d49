// The services quitting reaches outside the window: the account's clean-up and the connection.
// Each is an interface so the window service can be tested with fakes; where the service behind
// one is not part of the app, the window service is given none and skips that step.
#pragma once

#include "app/core/model/failures.h"
#include "toolkit/async/future.h"

namespace app::features::window {

// The outcome of a step of quitting: done, or the failure that kept it from being done whole (the
// service's own failure value, with its cause).
using QuitStepOutcome = core::model::Either<tk::Unit>;

// The account's app-close operation: once per process it signs the session out (not as the
// user's own logout) and clears the remembered sign-in when the user asked for that. It answers
// the failure of a clean-up step it could not finish, having done the others.
class AppCloseHandler {
 public:
  virtual ~AppCloseHandler() = default;
  virtual tk::Future<QuitStepOutcome> handleAppClose() = 0;
};

// What quitting needs of the connection service.
class QuitConnection {
 public:
  virtual ~QuitConnection() = default;
  // Disconnects when connected or connecting. May do nothing at all, for example when the
  // previous connection action was moments ago (it is throttled). Answers the failure of the
  // disconnect.
  virtual tk::Future<QuitStepOutcome> abortConnection() = 0;
  // Puts the desktop's proxy settings back as they were when the app changed them, and does
  // nothing when it did not. Quitting calls it whatever became of the abort, so a throttled or
  // slow abort never leaves the desktop pointing at a proxy that is about to go away. Answers
  // the failure of the stop.
  virtual tk::Future<QuitStepOutcome> restoreSystemProxy() = 0;
};

// Ends the app's main loop. Used only when destroying the window cannot end the app (the window
// is already gone, or the window manager fails).
class AppExit {
 public:
  virtual ~AppExit() = default;
  virtual void exit() = 0;
};

}  // namespace app::features::window
