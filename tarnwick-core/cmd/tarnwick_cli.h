// The core's command line: the command tree rooted at "TarnwickCli", run on an argument list
// without the program name. Sub-commands register themselves on the tree as they are built.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::cmd {

// Runs the command tree on `args` (the program name already dropped). Returns the empty text on
// success and the error message when the arguments cannot be parsed or a command fails.
std::string ParseCli(const std::vector<std::string>& args);

}  // namespace tarnwick::cmd
