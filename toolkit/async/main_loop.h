// Posting work to the GLib main loop (the default main context) and driving it in tests.
// `post` is safe from any thread; posted functions run later on the main loop, strictly in the
// order they were posted, never inside the caller's stack. Every continuation and stream event of
// this library reaches its listener through `post`.
#pragma once

#include <chrono>
#include <functional>

namespace tk {

// Queues `fn` to run on the main loop. Thread-safe; never runs `fn` before returning. `fn` must
// not throw: there is nobody on the main loop to catch it.
void post(std::function<void()> fn);

// Runs every piece of main-loop work that is ready now (posted functions, expired real timers),
// including work posted while draining, and returns without blocking. For tests and for virtual
// time; must be called on the thread that owns the main context, outside of a dispatch.
void drainMainLoop();

// Iterates the main loop until `done()` holds, checking it after every dispatch and at least
// every few milliseconds (so a condition set by another thread is seen). `guard` is a safety net
// against a hung test, not a timer: when it passes, runUntil answers false.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds guard = std::chrono::seconds(30));

}  // namespace tk
