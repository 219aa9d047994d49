// The command "run": the standalone run of the engine in the foreground from --config (a file or
// an http/https URL) until Ctrl+C or SIGTERM.
#pragma once

#include <CLI/CLI.hpp>

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

void addRunCommand(CLI::App& root, CliContext& ctx);

}  // namespace tarnwick::cmd
