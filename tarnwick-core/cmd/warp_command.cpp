#include "tarnwick-core/cmd/warp_command.h"

#include <iostream>

#include "base/log_text.h"
#include "tarnwick-core/viruz/global_core.h"

namespace tarnwick::cmd {

void addWarpCommand(CLI::App& root, CliContext& ctx) {
  CLI::App* command = root.add_subcommand("warp", "warp configuration");
  ctx.onRun(command, []() -> CommandStatus {
    auto answer = viruz::GlobalCore().GenerateWarpConfig({});
    if (!answer.error) return {};
    const std::string message = base::escapeLogText(answer.error->message);
    std::cout << "out=<nil> Error! " << message << "Error! " << message << std::flush;
    return std::unexpected(*answer.error);
  });
}

}  // namespace tarnwick::cmd
