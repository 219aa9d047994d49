// The command "parse": converts one profile file (engine JSON, outbounds or Clash YAML) to an
// engine configuration and writes it out. Every failure is fatal.
#pragma once

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

void addParseCommand(CLI::App& root, CliContext& ctx);

}  // namespace tarnwick::cmd
