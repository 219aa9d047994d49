// The core's command line: the command tree rooted at "TarnwickCli", built once and kept for the
// life of the library, run on an argument list without the program name. Each command lives in
// its own file (NAME_command.{h,cpp}) and adds itself to the tree through one add*Command call in
// tarnwick_cli.cpp.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::cmd {

// Runs the command tree on `args` (the program name already dropped). A parser error, and every
// failure of gen, instance, build and parse, is fatal: logged at fatal level, the process ends
// with status 1. Other commands' failures are returned as text; success is the empty text.
std::string ParseCli(const std::vector<std::string>& args);

}  // namespace tarnwick::cmd
