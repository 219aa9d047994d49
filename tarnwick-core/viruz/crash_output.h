// The process's crash output: reports of fatal faults (fatal signals, an uncaught exception) are
// written to this file in addition to standard error. Setting a new file replaces the old one.
#pragma once

#include <string_view>

namespace tarnwick::viruz {

// Makes `fd` the crash output (the core keeps it open); returns false when the handlers cannot be
// installed.
bool SetCrashOutput(int fd);

// Appends `text` to the crash output only (nothing when none is set): details for developers,
// such as the stack of a fault the core caught, that must not reach the user.
void WriteCrashOutput(std::string_view text);

}  // namespace tarnwick::viruz
