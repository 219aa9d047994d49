// Where build and parse put their result: the file named by --output (made absolute, replaced
// atomically, owner-only since configurations hold server credentials), or standard output.
#pragma once

#include <string>

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

// With `outputPath` empty the text goes to standard output; otherwise to the file, followed by
// the line "result successfully written to  <absolute path>" on standard output.
CommandStatus WriteResult(const std::string& outputPath, const std::string& text);

// Adds build's and parse's --output flag to `command`, bound to `outputPath`.
void addOutputFlag(CLI::App& command, std::string& outputPath);

}  // namespace tarnwick::cmd
