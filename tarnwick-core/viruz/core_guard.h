// The definition of Core::guard, shared by the files that implement the guarded operations.
#pragma once

#include <exception>

#include "tarnwick-core/viruz/core.h"
#include "tarnwick-core/viruz/fault_guard.h"

namespace tarnwick::viruz {

inline constexpr std::chrono::seconds kFaultPause{5};

template <class R>
R Core::guard(const char* name, const std::function<R()>& body,
              const std::function<R(const Error&)>& onFault) {
  std::optional<Error> fault;
  try {
    // Locks taken inside the body are released when it unwinds, before the pause below.
    return body();
  } catch (const std::exception& e) {
    fault = PanicError(name, e.what());
  } catch (...) {
    fault = PanicError(name, "unknown fault");
  }
  R result = onFault(*fault);
  pause(kFaultPause);
  return result;
}

}  // namespace tarnwick::viruz
