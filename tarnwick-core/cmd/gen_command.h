// The command "gen": generates the engine configuration of a profile file with the core's
// current options, as the exported generateConfig does. Every failure is fatal.
#pragma once

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

void addGenCommand(CLI::App& root, CliContext& ctx);

}  // namespace tarnwick::cmd
