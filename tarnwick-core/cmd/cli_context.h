// What the command tree shares: the command-line core options the flags are bound to, the values
// of the shared and persistent flags, and the action each command runs. One context lives as long
// as the tree; commands run on the thread that calls ParseCli.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::cmd {

// A command's outcome: success, or the failure that the command line answers with (corecli
// prints it on standard error and exits with status 1).
using CommandStatus = hcommon::Status;

struct CliContext {
  // The command-line core options: DefaultCoreOptions, then the defaults of the bound flags, then
  // whatever the parsed flags write. Shared by every command.
  config::CoreOptions options;
  std::string configPath;    // --config: configuration path or URL
  std::string settingsPath;  // --tarnwick: core-settings file path
  std::string directory;     // --directory
  bool disableColor = false;

  // Registers the action run when `command` is the chosen sub-command, after parsing and after
  // the root's pre-run step (working directory, logger).
  void onRun(const CLI::App* command, std::function<CommandStatus()> action);
  // The registered action of `command`, or an empty function.
  std::function<CommandStatus()> actionFor(const CLI::App* command) const;

 private:
  std::vector<std::pair<const CLI::App*, std::function<CommandStatus()>>> actions_;
};

// Adds the flags shared by build, instance and run to `command`, bound to `ctx`; binding writes
// each flag's default into its field of `ctx.options`.
void addHConfigFlags(CLI::App& command, CliContext& ctx);

// The core options a command runs with: the core-settings file's record when --tarnwick names a
// file (read without defaults, so it replaces every flag), else a copy of the command-line core
// options.
hcommon::Result<config::CoreOptions> OptionsForCommand(const CliContext& ctx);

}  // namespace tarnwick::cmd
