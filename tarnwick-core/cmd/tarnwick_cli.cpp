#include "tarnwick-core/cmd/tarnwick_cli.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace tarnwick::cmd {
namespace {

struct RootFlags {
  std::string directory;
  bool disableColor = false;
};

// Enters the working directory named by --directory, creating it when it does not exist.
std::string enterDirectory(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec,
                                   ec);
    }
  }
  std::filesystem::current_path(dir, ec);
  if (ec) return "enter working directory " + dir + ": " + ec.message();
  return {};
}

}  // namespace

std::string ParseCli(const std::vector<std::string>& args) {
  CLI::App app{"", "TarnwickCli"};
  RootFlags flags;
  app.add_option("-D,--directory", flags.directory, "set working directory");
  app.add_flag("--disable-color", flags.disableColor, "disable color output");

  // CLI11 takes arguments in reverse order when given a vector.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return {};
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  if (auto err = enterDirectory(flags.directory); !err.empty()) return err;
  if (app.get_subcommands().empty()) std::cout << app.help();
  return {};
}

}  // namespace tarnwick::cmd
