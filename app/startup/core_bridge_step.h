// The start-up step of the core bridge: loads the core library through the process's one bridge
// (`singboxServiceProvider` of `container`). Never fails: a library that cannot be loaded is
// logged with the bridge's readiness text, start-up goes on, and every later core operation
// answers that text. It writes no file.
#pragma once

#include "toolkit/async/future.h"
#include "toolkit/state/container.h"

namespace app::startup {

tk::Future<void> initCoreBridge(tk::state::Container& container);

}  // namespace app::startup
