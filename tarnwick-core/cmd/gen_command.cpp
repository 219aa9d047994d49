#include "tarnwick-core/cmd/gen_command.h"

#include <memory>

#include "tarnwick-core/cmd/fatal.h"
#include "tarnwick-core/viruz/global_core.h"
#include "tarnwick-core/viruz/log.h"

namespace tarnwick::cmd {

void addGenCommand(CLI::App& root, CliContext& ctx) {
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* command = root.add_subcommand("gen", "gen configuration");
  command->add_option("path", *args, "profile configuration path");
  ctx.onRun(command, [args]() -> CommandStatus {
    if (args->empty()) Fatal("gen: missing the profile configuration path");
    viruz::GenerateConfigRequest request;
    request.path = args->front();
    auto answer = viruz::GlobalCore().GenerateConfig(request);
    if (answer.error) Fatal(answer.error->message);
    if (!answer.record) Fatal("gen: no configuration was generated");
    // The configuration holds server credentials: it goes to the debug level only, which the
    // engine's default logger does not write.
    viruz::EngineDefaultLog(viruz::EngineLogLevel::DEBUG, answer.record->config_content);
    return {};
  });
}

}  // namespace tarnwick::cmd
