#include "tarnwick-core/cmd/build_command.h"

#include <memory>

#include "tarnwick-core/cmd/fatal.h"
#include "tarnwick-core/cmd/result_output.h"
#include "tarnwick-core/config/current_config.h"
#include "tarnwick-core/config/engine_codec.h"
#include "tarnwick-core/config/official_runtime.h"
#include "tarnwick-core/config/profile_content.h"
#include "tarnwick-core/hcommon/bounded_read.h"
#include "tarnwick-core/hcommon/atomic_file.h"

namespace tarnwick::cmd {
namespace {

struct BuildFlags {
  std::string output;
  std::vector<std::string> ignored;  // arguments after the command name are accepted and unused
};

// The checked configuration text of the --config file, or the failure's message.
hcommon::Result<std::string> buildConfiguration(const CliContext& ctx) {
  auto options = OptionsForCommand(ctx);
  if (!options) return hcommon::fail(options.error().message);
  auto content = hcommon::ReadWholeFile(ctx.configPath);
  if (!content) return hcommon::fail(content.error().message);
  auto built = options->ExecuteConfigAsIs
                   ? config::ParseOfficialRuntimeOptions(*content, &*options)
                   : config::ConvertLegacyContentToRuntimeOptions(*content, &*options);
  if (!built) return std::unexpected(built.error());
  auto text = config::ToJson(*built);
  if (!text) return std::unexpected(text.error());
  // The engine checks the text it would be started with, not the document in memory.
  auto decoded = config::DecodeEngineOptions(*text);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto st = config::CheckEngineOptions(*decoded); !st) return std::unexpected(st.error());
  return text;
}

}  // namespace

void addBuildCommand(CLI::App& root, CliContext& ctx) {
  auto flags = std::make_shared<BuildFlags>();
  CLI::App* command = root.add_subcommand("build", "Build configuration");
  addHConfigFlags(*command, ctx);
  addOutputFlag(*command, flags->output);
  command->add_option("args", flags->ignored);
  ctx.onRun(command, [&ctx, flags]() -> CommandStatus {
    auto text = buildConfiguration(ctx);
    if (!text) Fatal(text.error().message);
    if (auto st = WriteResult(flags->output, *text); !st) Fatal(st.error().message);
    return {};
  });
}

}  // namespace tarnwick::cmd
