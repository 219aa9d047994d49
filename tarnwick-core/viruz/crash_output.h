// The process's crash output: reports of fatal faults (fatal signals, an uncaught exception) are
// written to this file in addition to standard error. Setting a new file replaces the old one.
#pragma once

namespace tarnwick::viruz {

// Makes `fd` the crash output (the core keeps it open); returns false when the handlers cannot be
// installed.
bool SetCrashOutput(int fd);

}  // namespace tarnwick::viruz
