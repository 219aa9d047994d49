#include "tarnwick-core/cmd/tarnwick_cli.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#include "tarnwick-core/cmd/cli_context.h"
#include "tarnwick-core/cmd/fatal.h"
#include "tarnwick-core/hcommon/error.h"
#include "tarnwick-core/hcommon/quote.h"

// The commands of the tree, one header each.
#include "tarnwick-core/cmd/build_command.h"
#include "tarnwick-core/cmd/gen_cert_command.h"
#include "tarnwick-core/cmd/gen_command.h"
#include "tarnwick-core/cmd/instance_command.h"
#include "tarnwick-core/cmd/parse_command.h"
#include "tarnwick-core/cmd/profile_command.h"
#include "tarnwick-core/cmd/run_command.h"
#include "tarnwick-core/cmd/warp_command.h"

namespace tarnwick::cmd {
namespace {

// Every command of the tree. A new command is one header above and one line here.
void addCommands(CLI::App& root, CliContext& ctx) {
  addGenCommand(root, ctx);
  addGenCertCommand(root, ctx);
  addWarpCommand(root, ctx);
  addBuildCommand(root, ctx);
  addParseCommand(root, ctx);

  // Commands that run engines and download profiles.
  addInstanceCommand(root, ctx);
  addProfileCommand(root, ctx);
  addRunCommand(root, ctx);
}

// "help [command...]": the usage of the root or of the named command. Handled before parsing, so
// a command's name after "help" is a topic and not a command to run; the sub-command itself only
// lists "help" in the usage.
void addHelpCommand(CLI::App& root) {
  root.add_subcommand("help", "Help about any command")->allow_extras();
}

CommandStatus printHelp(const CLI::App& root, const std::vector<std::string>& topic) {
  const CLI::App* about = &root;
  std::string prefix = root.get_name();
  for (const auto& name : topic) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : about->get_subcommands({})) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) return hcommon::fail("unknown help topic " + hcommon::Quote(name));
    about = next;
    prefix += " " + name;
  }
  std::cout << about->get_formatter()->make_help(about, prefix, CLI::AppFormatMode::Normal)
            << std::flush;
  return {};
}

struct Tree {
  CLI::App root{"", "TarnwickCli"};
  CliContext ctx;
  std::mutex mu;  // one command line at a time

  Tree() {
    ctx.options = config::DefaultCoreOptions();
    // Persistent flags are read before or after the sub-command's name.
    root.fallthrough();
    root.add_option("-D,--directory", ctx.directory, "set working directory");
    root.add_flag("--disable-color", ctx.disableColor, "disable color output");
    addCommands(root, ctx);
    addHelpCommand(root);
  }
};

Tree& tree() {
  static Tree* t = new Tree();  // never destroyed, like the rest of the core's state
  return *t;
}

// The root's pre-run step: enter --directory, creating it (mode 0755) when it cannot be examined.
void enterDirectory(const std::string& dir) {
  if (dir.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) {
    fs::create_directories(dir, ec);
    if (!ec) {
      fs::permissions(dir,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      ec);
    }
  }
  fs::current_path(dir, ec);
  if (ec) Fatal("chdir " + dir + ": " + ec.message());
}

}  // namespace

std::string ParseCli(const std::vector<std::string>& args) {
  Tree& t = tree();
  std::lock_guard lock(t.mu);
  if (!args.empty() && args.front() == "help") {
    auto st = printHelp(t.root, std::vector<std::string>(args.begin() + 1, args.end()));
    return st ? std::string() : st.error().message;
  }
  // CLI11 consumes a vector from its back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    t.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << t.root.help() << std::flush;
    return {};
  } catch (const CLI::CallForAllHelp&) {
    std::cout << t.root.help("", CLI::AppFormatMode::All) << std::flush;
    return {};
  } catch (const CLI::ParseError& e) {
    Fatal(e.what());
  }
  // --disable-color needs no step of its own: the engine's default logger writes plain lines to
  // standard error.
  enterDirectory(t.ctx.directory);
  const auto chosen = t.root.get_subcommands();
  if (chosen.empty()) {
    std::cout << t.root.help() << std::flush;
    return {};
  }
  auto action = t.ctx.actionFor(chosen.front());
  if (!action) return {};
  auto status = action();
  std::cout.flush();
  if (!status) return status.error().message;
  return {};
}

}  // namespace tarnwick::cmd
