// The shared flags of build, instance and run: binding writes their defaults into the
// command-line core options, parsed values land in the same record, and the core-settings file
// replaces the record whole.
#include "tarnwick-core/cmd/cli_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace tarnwick::cmd {
namespace {

struct Command {
  CLI::App app{"", "build"};
  CliContext ctx;
  Command() {
    ctx.options = config::DefaultCoreOptions();
    addHConfigFlags(app, ctx);
  }
  void parse(std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());
    app.parse(args);
  }
};

TEST(HConfigFlags, BindingWritesTheFlagDefaultsOverTheDocumentDefaults) {
  Command c;
  c.parse({"-c", "profile.json"});
  const config::CoreOptions& o = c.ctx.options;
  EXPECT_EQ(c.ctx.configPath, "profile.json");
  EXPECT_EQ(o.TLSTricks.FragmentSize, "2-4");
  EXPECT_EQ(o.TLSTricks.FragmentSleep, "2-4");
  EXPECT_EQ(o.TLSTricks.PaddingSize, "1300-1400");
  EXPECT_EQ(o.ClashApiPort, 6756);
  EXPECT_EQ(o.MixedPort, 12334);
  EXPECT_EQ(o.LogLevel, "warn");
  EXPECT_FALSE(o.EnableFullConfig);
  // No flag touches it: the full-configuration path stays the default.
  EXPECT_TRUE(o.ExecuteConfigAsIs);
}

TEST(HConfigFlags, ParsedValuesLandInTheSharedRecord) {
  Command c;
  c.parse({"-c", "u", "--tun", "--fragment", "--fragment-size", "5-9", "--in-proxy-port", "2080",
           "--dns-remote", "https://9.9.9.9/dns-query", "--web-secret", "s3", "--log-level",
           "debug", "--full-config", "-d", "settings.json"});
  const config::CoreOptions& o = c.ctx.options;
  EXPECT_TRUE(o.EnableTun);
  EXPECT_TRUE(o.TLSTricks.EnableFragment);
  EXPECT_EQ(o.TLSTricks.FragmentSize, "5-9");
  EXPECT_EQ(o.MixedPort, 2080);
  EXPECT_EQ(o.RemoteDnsAddress, "https://9.9.9.9/dns-query");
  EXPECT_EQ(o.ClashApiSecret, "s3");
  EXPECT_EQ(o.LogLevel, "debug");
  EXPECT_TRUE(o.EnableFullConfig);
  EXPECT_EQ(c.ctx.settingsPath, "settings.json");
}

TEST(HConfigFlags, ParserRefusesBadValuesAndAMissingConfig) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-c", "u", "--in-proxy-port", "65536"},
      {"-c", "u", "--web-port", "-1"},
      {"-c", "u", "--tun=maybe"},
  };
  for (const auto& args : cases) {
    Command c;
    EXPECT_THROW(c.parse(args), CLI::ParseError) << (args.empty() ? "(none)" : args.back());
  }
}

TEST(HConfigFlags, TheSettingsFileReplacesTheFlagsWhole) {
  base::testing::TempDir dir("vex-cli-context");
  std::string path = dir.file("settings.json");
  std::ofstream(path) << R"({"mixed-port": 5555})";

  Command c;
  c.parse({"-c", "u", "--in-proxy-port", "7777", "--fragment-size", "5-9"});
  auto fromFlags = OptionsForCommand(c.ctx);
  ASSERT_TRUE(fromFlags);
  EXPECT_EQ(fromFlags->MixedPort, 7777);

  c.ctx.settingsPath = path;
  auto fromFile = OptionsForCommand(c.ctx);
  ASSERT_TRUE(fromFile) << fromFile.error().message;
  EXPECT_EQ(fromFile->MixedPort, 5555);
  EXPECT_EQ(fromFile->TLSTricks.FragmentSize, "");
  EXPECT_FALSE(fromFile->ExecuteConfigAsIs);

  c.ctx.settingsPath = dir.file("missing.json");
  EXPECT_FALSE(OptionsForCommand(c.ctx));
}

}  // namespace
}  // namespace tarnwick::cmd
