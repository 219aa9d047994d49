// The command "build": builds the engine configuration of the --config file with the
// command-line core options (or the core-settings file's), checks it with the engine and writes
// it out. Every failure is fatal.
#pragma once

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

void addBuildCommand(CLI::App& root, CliContext& ctx);

}  // namespace tarnwick::cmd
