// The fault guard of the core's operations: a fault (an exception) that escapes an operation's
// body becomes the error "<name> panic: <fault>\n<stack trace>" instead of crossing the C
// boundary. The guarded operation hands that error to its handler and then pauses.
#pragma once

#include <string>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::viruz {

// The fault text for `what` caught in operation `name`, with the current stack.
hcommon::Error PanicError(const std::string& name, const std::string& what);

}  // namespace tarnwick::viruz
