// The command "gen-cert": makes the web server's two self-signed pairs under data/cert, keeping
// pairs whose two files both exist. A failure is the command's error.
#pragma once

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

void addGenCertCommand(CLI::App& root, CliContext& ctx);

}  // namespace tarnwick::cmd
