// The fault guard of the core's operations: runs an operation and, when it ends by an unexpected
// fault (an exception), stops the fault there, hands the error "<name> panic: <fault>" to `report`
// and the stack trace (addresses of this process, for developers only) to `keepStack`, then holds
// the calling thread for a pause (5 s) before returning.
// The pause is injectable so tests run without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

inline constexpr std::chrono::seconds kPanicPause{5};

using PanicReport = std::function<void(const hcommon::Error&)>;
using PauseFunction = std::function<void(std::chrono::nanoseconds)>;
using StackSink = std::function<void(const std::string&)>;

// Sleeps the calling thread for the given time.
void SleepPause(std::chrono::nanoseconds duration);

// Returns true when `operation` ended normally, false when it faulted (after reporting and
// pausing). The operation's own results travel through what it captures.
bool DeferPanicToError(std::string_view name, const PanicReport& report,
                       const std::function<void()>& operation,
                       const PauseFunction& pause = SleepPause,
                       const StackSink& keepStack = nullptr);

}  // namespace tarnwick::config
