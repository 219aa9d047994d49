#include "tarnwick-core/cmd/parse_command.h"

#include <malloc.h>

#include <memory>

#include "tarnwick-core/cmd/fatal.h"
#include "tarnwick-core/cmd/result_output.h"
#include "tarnwick-core/config/profile_content.h"

namespace tarnwick::cmd {
namespace {

struct ParseFlags {
  std::string output;
  std::string path;
};

}  // namespace

void addParseCommand(CLI::App& root, CliContext& ctx) {
  auto flags = std::make_shared<ParseFlags>();
  CLI::App* command = root.add_subcommand("parse", "Parse configuration");
  addOutputFlag(*command, flags->output);
  // Exactly one argument: the parser refuses none (required) and a second (not expected).
  command->add_option("path", flags->path, "profile path")->required();
  ctx.onRun(command, [flags]() -> CommandStatus {
    // The long texts of a large profile are mapped on their own and given back whole when freed.
    // Left alone, the allocator raises this threshold to the largest block freed so far, and the
    // texts after the first grow inside its heap, leaving holes the process keeps.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    auto text = config::ParseConfig(flags->path);
    if (!text) Fatal(text.error().message);
    if (auto st = WriteResult(flags->output, *text); !st) Fatal(st.error().message);
    return {};
  });
}

}  // namespace tarnwick::cmd
