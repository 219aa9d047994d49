// The command "warp": WARP generation, which this build refuses. It prints the refusal and fails
// with it.
#pragma once

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

void addWarpCommand(CLI::App& root, CliContext& ctx);

}  // namespace tarnwick::cmd
