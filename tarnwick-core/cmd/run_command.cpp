#include "tarnwick-core/cmd/run_command.h"

#include <memory>

#include "tarnwick-core/viruz/standalone.h"

namespace tarnwick::cmd {

void addRunCommand(CLI::App& root, CliContext& ctx) {
  CLI::App* run = root.add_subcommand("run", "run");
  addHConfigFlags(*run, ctx);
  // The API port is fixed for users; tests that run in parallel move it.
  auto apiPort = std::make_shared<uint16_t>(viruz::kStandaloneApiPort);
  run->add_option("--api-port", *apiPort, "Standalone API port")
      ->default_val(viruz::kStandaloneApiPort);
  run->allow_extras();  // arguments are ignored
  // The run sets the core up itself (RunStandalone), once its configuration is built.
  ctx.onRun(run, [&ctx, apiPort]() -> CommandStatus {
    config::CoreOptions options = ctx.options;
    viruz::StandaloneDeps deps;
    deps.apiPort = *apiPort;
    return viruz::RunStandalone(ctx.settingsPath, ctx.configPath, &options, deps);
  });
}

}  // namespace tarnwick::cmd
