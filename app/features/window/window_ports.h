// The services quitting reaches outside the window: the account's clean-up and the connection.
// Each is an interface so the window service can be tested with fakes; where the service behind
// one is not part of the app, the window service is given none and skips that step.
#pragma once

#include "toolkit/async/future.h"

namespace app::features::window {

// The account's app-close operation: once per process it signs the session out (not as the
// user's own logout) and clears the remembered sign-in when the user asked for that.
class AppCloseHandler {
 public:
  virtual ~AppCloseHandler() = default;
  virtual tk::Future<void> handleAppClose() = 0;
};

// What quitting needs of the connection service.
class QuitConnection {
 public:
  virtual ~QuitConnection() = default;
  // Disconnects when connected or connecting. May do nothing at all, for example when the
  // previous connection action was moments ago (it is throttled).
  virtual tk::Future<void> abortConnection() = 0;
  // Puts the desktop's proxy settings back as they were when the app changed them, and does
  // nothing when it did not. Quitting calls it whatever became of the abort, so a throttled or
  // slow abort never leaves the desktop pointing at a proxy that is about to go away.
  virtual tk::Future<void> restoreSystemProxy() = 0;
};

// Ends the app's main loop. Used only when destroying the window cannot end the app (the window
// is already gone, or the window manager fails).
class AppExit {
 public:
  virtual ~AppExit() = default;
  virtual void exit() = 0;
};

}  // namespace app::features::window
