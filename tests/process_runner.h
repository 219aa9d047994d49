// Runs a program of the build as a child process and collects its exit status and output, for
// end-to-end tests of the deliverables.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vex::testing {

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when the child was killed by a signal
  std::string out;
  std::string err;
  int signal = 0;              // the signal that ended the child, 0 when it exited
  bool timedOut = false;       // killed by the watchdog of ProcessLimits
  std::size_t peakRssKiB = 0;  // the child's peak resident memory
};

// Bounds for a child that may misbehave: after `wallLimit` it is killed (a watchdog for tests, not
// a speed check), and its address space is capped so a runaway cannot take the machine's memory.
struct ProcessLimits {
  std::chrono::milliseconds wallLimit{60'000};
  std::size_t addressSpaceBytes = 0;  // 0: no cap (the sanitizer builds reserve far more)
};

// Runs `program` with `args` (not including the program name) in `workingDir` (empty: the
// current directory) and waits for it.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir = {});
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir, const ProcessLimits& limits);

}  // namespace vex::testing
