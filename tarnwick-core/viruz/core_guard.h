// The definition of Core::guard, shared by the files that implement the guarded operations. It
// runs the body under the core's fault guard (config::DeferPanicToError).
#pragma once

#include <optional>

#include "tarnwick-core/config/defer_panic.h"
#include "tarnwick-core/viruz/core.h"
#include "tarnwick-core/viruz/crash_output.h"

namespace tarnwick::viruz {

inline constexpr std::chrono::seconds kFaultPause = config::kPanicPause;

template <class R>
R Core::guard(const char* name, const std::function<R()>& body,
              const std::function<R(const Error&)>& onFault) {
  std::optional<R> result;
  // Locks taken inside the body are released when it unwinds, before the guard's pause.
  config::DeferPanicToError(
      name, [&](const Error& fault) { result = onFault(fault); }, [&] { result = body(); },
      [this](std::chrono::nanoseconds d) {
        pause(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      },
      [](const std::string& stack) { WriteCrashOutput(stack); });
  return std::move(*result);
}

}  // namespace tarnwick::viruz
