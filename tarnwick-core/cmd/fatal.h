// Fatal exits of the command line: the error is logged at fatal level through the engine's
// default logger and the process ends with exit status 1. Only command-line paths call this;
// library operations return their errors.
#pragma once

#include <string_view>

namespace tarnwick::cmd {

// Flushes standard output, logs `message` at fatal level on standard error and ends the process
// with status 1 without running static destructors (core threads may still be running).
[[noreturn]] void Fatal(std::string_view message);

}  // namespace tarnwick::cmd
