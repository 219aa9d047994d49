// Runs a program of the build as a child process and collects its exit status and output, for
// end-to-end tests of the deliverables.
#pragma once

#include <string>
#include <vector>

namespace vex::testing {

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when the child was killed by a signal
  std::string out;
  std::string err;
};

// Runs `program` with `args` (not including the program name) in `workingDir` (empty: the
// current directory) and waits for it.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDir = {});

}  // namespace vex::testing
