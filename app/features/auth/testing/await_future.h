// Waits in a test for a future on the main loop (bounded), then gives its value or throws its
// error.
#pragma once

#include <stdexcept>

#include "toolkit/async/future.h"
#include "toolkit/async/main_loop.h"

namespace app::features::auth::testing {

template <class T>
auto awaitFuture(const tk::Future<T>& f) {
  if (!tk::runUntil([&] { return f.isReady(); }))
    throw std::runtime_error("future never completed");
  if (f.hasError()) std::rethrow_exception(f.error());
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return f.value();
  }
}

// The error of a failed future as `E`, or a test failure text when it succeeded or failed
// otherwise.
template <class E, class T>
E awaitError(const tk::Future<T>& f) {
  if (!tk::runUntil([&] { return f.isReady(); }))
    throw std::runtime_error("future never completed");
  if (!f.hasError()) throw std::runtime_error("future succeeded");
  try {
    std::rethrow_exception(f.error());
  } catch (const E& e) {
    return e;
  }
}

}  // namespace app::features::auth::testing
