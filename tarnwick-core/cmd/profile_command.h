// The command "profile": adds the subscription profile at the URL argument to the command line's
// own profile store and prints the stored record.
#pragma once

#include <CLI/CLI.hpp>

#include "tarnwick-core/cmd/cli_context.h"

namespace tarnwick::cmd {

void addProfileCommand(CLI::App& root, CliContext& ctx);

}  // namespace tarnwick::cmd
