// The command "instance": a temporary engine instance from the --config text, its latency
// through the instance, then running until Ctrl+C or SIGTERM.
#pragma once

#include <CLI/CLI.hpp>

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

void addInstanceCommand(CLI::App& root, CliContext& ctx);

}  // namespace tarnwick::cmd
